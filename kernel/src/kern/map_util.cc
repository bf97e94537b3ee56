/*
 * Routes each flexpage map or unmap to the memory or the object side, and skips a side for which a
 * task lacks the capability bit.
 */
#include "map_util.h"

#include "task.h"

namespace {

bool is_type(Zv_fpage fp, Zv_fpage::Type t) { return fp.type() == t || fp.is_all_spaces(); }

}

Mword Map_util::fpage_map(Task *from, Zv_fpage snd, Task *to, Zv_fpage rcv, Mword snd_base,
                          Reap_list *reap)
{
  // The intersection: a transfer needs the bit in both sender and receiver.
  Unsigned8 const caps = from->caps() & to->caps();
  switch (snd.type())
    {
    case Zv_fpage::Memory:
      if (is_type(rcv, Zv_fpage::Memory) && (caps & Task::Caps_mem))
        return mem_map(from, snd, to, rcv, snd_base);
      // A mismatched window or missing bit counts as success, with nothing mapped.
      return Map_ok;
    case Zv_fpage::Obj:
      if (is_type(rcv, Zv_fpage::Obj) && (caps & Task::Caps_obj))
        return obj_map(from->obj_space(), snd, to->obj_space(), rcv, snd_base, reap);
      return Map_ok;
    default:
      return Map_ok;
    }
}

Unsigned8 Map_util::fpage_unmap(Task *space, Zv_fpage fp, Mword mask, Reap_list *reap)
{
  Unsigned8 const caps = space->caps();
  Mword r = 0;
  // Capabilities first: objects that go may still hold memory mappings.
  if ((caps & Task::Caps_obj) && is_type(fp, Zv_fpage::Obj))
    r = obj_unmap(space->obj_space(), fp, mask, reap);
  // Not an else: an all-spaces flexpage passes both tests, so the results are ORed.
  if ((caps & Task::Caps_mem) && is_type(fp, Zv_fpage::Memory))
    r |= mem_unmap(space, fp, mask);
  return Unsigned8(r);
}
