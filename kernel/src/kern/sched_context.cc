/*
 * Copies priority and quantum from a plain or extended record into the context, capping the
 * priority at 255 and replacing a zero quantum by the default.
 */
#include "sched_context.h"

#include "kassert.h"

void Sched_context::set(Sched_params const *p)
{
  Mword prio;
  if (p->kind >= 0)
    {
      prio = p->kind;
      _quantum = p->quantum;
    }
  else if (p->kind == Sched_params::Extended)
    {
      prio = p->ext_prio & 0xffff;
      _quantum = p->ext_quantum;
    }
  else
    assert(false && "Missing check_param()?");

  _prio = prio > unsigned(Max_prio) ? unsigned(Max_prio) : prio;
  if (!_quantum)
    _quantum = Config::Default_time_slice;
}
