/*
 * Gives each CPU its copy of the per-CPU section and runs the registered constructors in order.
 * reset_offsets must precede the first alloc, because a zero offset from static storage counts as
 * already allocated. A CPU's area must exist before constructors that use its offset run.
 */
#include "per_cpu_data.h"

#include <string.h>

#include "kassert.h"
#include "kmem_alloc.h"
#include "panic.h"

extern char _per_cpu_data_start[], _per_cpu_data_end[];

Smword Per_cpu_data::_offsets[Max_areas];
Per_cpu_data::Ctor_record Per_cpu_data::_ctors[Max_ctors];
unsigned Per_cpu_data::_num_ctors;
unsigned Per_cpu_data::_early_ctors;

void Per_cpu_data::reset_offsets()
{
  for (Smword &o : _offsets)
    o = -1;
}

bool Per_cpu_data::alloc(unsigned cpu)
{
  if (cpu >= Max_areas || _offsets[cpu] != -1)
    return false;
  if (cpu == 0)
    {
      _offsets[0] = 0;
      return true;
    }

  unsigned long size = _per_cpu_data_end - _per_cpu_data_start;
  assert(Kmem_alloc::_alloc);
  void *area = Kmem_alloc::_alloc->alloc(size);
  if (!area)
    return false;
  memset(area, 0, size);
  // With the section at 0x1000 and the area at 0x5000 the offset is 0x4000, so an object at 0x1010
  // has its copy at 0x5010.
  _offsets[cpu] = static_cast<char *>(area) - _per_cpu_data_start;
  return true;
}

void Per_cpu_data::register_ctor(unsigned *count, Ctor f, void *obj)
{
  if (*count >= Max_ctors)
    panic("out of per_cpu_ctor_space");
  _ctors[*count] = Ctor_record{f, obj};
  ++*count;
}

void Per_cpu_data::run_early_ctors(unsigned cpu)
{
  for (unsigned i = 0; i < _early_ctors; ++i)
    _ctors[i].f(_ctors[i].obj, cpu);
}

void Per_cpu_data::run_late_ctors(unsigned cpu)
{
  for (unsigned i = _early_ctors; i < _num_ctors; ++i)
    _ctors[i].f(_ctors[i].obj, cpu);
}
