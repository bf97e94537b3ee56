/*
 * Places dataspace memory in a DMA task's address space at addresses it picks itself. One mapper
 * serves one DMA task: associations look through the list of all mappers for the received
 * capability's object before making a new one. A map call finds a gap in the tree, enters the
 * record, then maps flexpage by flexpage, and takes everything back when a step fails.
 */
#include "dma_task_mapper.h"

#include <zv/error_codes.h>
#include <zv/fpage.h>

#include "cap_slot_alloc.h"
#include "dataspace.h"
#include "ipc_result.h"
#include "kernel_calls.h"
#include "runtime_error.h"

namespace Kiv { namespace Dma {

namespace {

enum : uint64_t { Block = 1 << 21, Page = 0x1000 };
enum : uint32_t { Unmap_all_spaces = 0x80000000, Received_task = 0x10003f };

inline uint64_t round_up(uint64_t a) { return (a + Block - 1) & ~(Block - 1); }

}

cxx::H_list<Task_mapper> &Task_mapper::all()
{
  static cxx::H_list<Task_mapper> list;
  return list;
}

Task_mapper::Task_mapper(uint32_t sel) : _task(sel) { all().push_front(this); }

Task_mapper::~Task_mapper() { release_cap(_task, Unmap_delete_cap); }

Task_mapper *Task_mapper::of_received_task()
{
  uint32_t const received = Cap_slot_alloc::Receive_slot << 12;
  // Capabilities are compared by the object behind them, so another capability to a known DMA task
  // finds the existing mapper.
  for (Task_mapper *m = all().front(); m; m = m->cxx::H_list_item_t<Task_mapper>::next_item())
    if (cap_same_object(received, m->_task))
      return m;
  uint32_t const slot = Cap_slot_alloc::instance().alloc();
  if (slot & ZV_INVALID_CAP_BIT)
    Zv::throw_out_of_memory();
  long const r = ipc_result(task_map(ZV_BASE_TASK_CAP, slot | Map_grant, Received_task));
  if (r < 0)
    {
      // Nothing arrived in the slot, so freeing it is enough; once the map has succeeded, the
      // capability has to be deleted too.
      Cap_slot_alloc::instance().free(slot);
      Zv::throw_error(r);
    }
  try { return new Task_mapper(slot); }
  catch (...)
    {
      release_cap(slot, Unmap_delete_cap);
      throw;
    }
}

// First fit in 2 MB steps. The window start 0x100000 rounds up to 0x200000, so 0 is free to mean
// no room. With 0x200000-0x200fff taken, the next try is round_up(0x201000) = 0x400000.
uint32_t Task_mapper::find_room(uint32_t length) const
{
  uint64_t const limit = (uint64_t(Window_end) + 1) & ~(Block - 1);
  uint64_t a = round_up(Window_start);
  while (a + length <= limit)
    {
      Dma_mapping const *m = _tree.find({uint32_t(a), uint32_t(a + length - 1)});
      if (!m)
        return uint32_t(a);
      a = round_up(uint64_t(m->end) + 1);
    }
  return 0;
}

Dma_mapping *Task_mapper::map(Dataspace *ds, uint32_t offset, uint32_t *size, uint64_t *dev,
                              Malloc_container *c)
{
  uint64_t const rounded = ds->rounded_size();
  if (offset >= rounded)
    Zv::throw_error(-ZV_ERANGE);
  uint32_t const n = uint32_t(*size < rounded - offset ? *size : rounded - offset);
  uint32_t const in_page = offset & (Page - 1);
  // A mapping holds a byte; it covers the pages from the offset's on.
  if (!n || uint64_t(in_page) + n > Window_end - Window_start)
    Zv::throw_error(-ZV_EINVAL);
  // Pages are mapped whole, so the bytes before the offset in its page count too. Offset 0x1234
  // with size 0x2000 gives in_page 0x234 and length 0x2234; placed at 0x200000, three pages are
  // mapped and *dev is 0x200234.
  uint32_t const length = in_page + n;
  uint32_t const at = find_room(length);
  if (!at)
    Zv::throw_out_of_memory();

  auto *m = new (c) Dma_mapping(at, at + length - 1, this);
  if (_tree.insert(m))
    {
      delete m;
      Zv::throw_error(-ZV_EEXIST);
    }
  try
    {
      uint64_t const end = (uint64_t(m->end) | (Page - 1)) + 1;
      uint32_t off = offset & ~uint32_t(Page - 1);
      // 64 bits wide, as end is 0x100000000 for a mapping that reaches the top of the window.
      for (uint64_t a = at; a < end; )
        {
          Dataspace::Fpage_info const fi = ds->map_info(off, ZV_FPAGE_RW, uint32_t(a), m->start,
                                                        m->end);
          if (fi.failed())
            Zv::throw_error(fi.error());
          ipc_check(task_map(_task, uint32_t(a), fi.fpage));
          // The flexpage can begin before the wanted byte, so only the rest of it counts: order 16
          // with offset 0x3000 advances by 0xd000.
          uint32_t const step = uint32_t((uint64_t(1) << Zv_fpage(fi.fpage).order()) - fi.offset);
          a += step;
          off += step;
        }
    }
  catch (...)
    {
      // Also revokes the flexpages mapped before the failure.
      remove(m);
      delete m;
      throw;
    }
  *size = n;
  *dev = uint64_t(at) + in_page;
  return m;
}

void Task_mapper::remove(Dma_mapping *m)
{
  Mapper::remove(m);
  // In the largest naturally aligned blocks that fit.
  uint64_t const end = (uint64_t(m->end) | (Page - 1)) + 1;
  for (uint64_t a = m->start & ~uint32_t(Page - 1); a < end; )
    {
      unsigned order = 12;
      // Doubles the block while the address stays aligned to it and it ends within the range. For
      // 0x200000 up to 0x203000 this unmaps 8 KB at 0x200000, then 4 KB at 0x202000.
      while (order < 31 && !(a & ((uint64_t(2) << order) - 1)) && a + (uint64_t(2) << order) <= end)
        ++order;
      task_unmap(_task, Unmap_all_spaces, Zv_fpage::mem(uint32_t(a), order, ZV_FPAGE_RWX).raw());
      a += uint64_t(1) << order;
    }
}

}}
