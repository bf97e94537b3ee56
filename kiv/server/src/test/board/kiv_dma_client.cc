// The board-test client of kiv's DMA spaces, started by kiv in the place
// of the per-task runtime. It makes DMA spaces from the allocator "mem",
// maps dataspaces through the physical mapper and through the mapper of
// a DMA task of its own, reads the memory back through the DMA task, and
// maps and unmaps from threads on every CPU at once. One line per case,
// ending with "KT: done <passed>/<cases>".

#include <stdint.h>

#include <zv/cap_selector.h>
#include <zv/dma_space_protocol.h>
#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/invoke.h>
#include <zv/protocols.h>
#include <zv/rm_protocol.h>

#include "board_client.h"
#include "ktest_out.h"
#include "ktest_sys.h"

using namespace Ktest;
using Kt::dma_associate;
using Kt::dma_map;
using Kt::dma_unmap;

namespace {

using Zv::Msg_tag;

enum : uint32_t
{
  Ps = 0x1000, Mb = 1 << 20,
  First_cap = 0x200000,                 // where created objects arrive
  Dma_task_slot = 0x40,
  Thread_slot = 0x48,                   // and upwards, one per thread
  Rounds = 200,
  Contiguous = Zv::Ds::Continuous,
};

uint32_t mem;
uint32_t next_cap = First_cap;

uint32_t fresh()
{
  uint32_t const c = next_cap;
  next_cap += 0x1000;
  return c;
}

uint32_t space()
{
  uint32_t const s = fresh();
  return Kt::create_object(mem, s, ZV_PROTO_DMA_SPACE_USER) ? 0 : s;
}

uint32_t dataspace(uint32_t size, uint32_t flags = 0)
{
  uint32_t const d = fresh();
  return Kt::create_dataspace(mem, d, size, flags) ? 0 : d;
}

// The dataspace attached in the own region map: its address, or 0.
uint32_t attached(uint32_t ds, uint32_t size)
{
  uint32_t a = 0;
  return Kt::rm_attach(Kt::Own_rm, &a, size, uint32_t(ZV_FPAGE_RW) | Zv::Rm::Search, ds) ? 0 : a;
}

uint32_t volatile &word(uint32_t addr) { return *reinterpret_cast<uint32_t volatile *>(addr); }

bool protocol_errors()
{
  uint32_t const s = space(), ds = dataspace(Ps);
  uint32_t const reduced = fresh();
  uint32_t dev;
  return s && ds
         && dma_map(s, ds, 0, Ps, &dev) == -ZV_EINVAL
         && dma_unmap(s, 0x200000) == -ZV_EINVAL
         && copy_cap(s >> 12, reduced >> 12, ZV_CAP_FPAGE_R) == 0
         && dma_associate(reduced, 0) == -ZV_EPERM
         && dma_associate(s, 0) == 0
         && dma_map(s, ds, 0, Ps, &dev) == -ZV_EINVAL     // page by page: no physical address
         && Kt::drop(reduced) == 0 && Kt::drop(s) == 0 && Kt::drop(ds) == 0;
}

// Device addresses are physical: the same range twice collides, and an
// unmap takes the whole mapping.
bool physical()
{
  uint32_t const s = space(), ds = dataspace(4 * Ps, Contiguous);
  uint32_t dev = 0, again = 0, mapped = 0;
  if (!s || !ds || dma_associate(s, 0) || dma_map(s, ds, 0x800, 3 * Ps, &dev, &mapped))
    return false;
  out << "KT: contiguous dataspace at device address " << Hex{dev} << "\n";
  return mapped == 3 * Ps && (dev & 0xfff) == 0x800
         && dma_map(s, ds, 0x800, Ps, &again) == -ZV_EEXIST
         && dma_map(s, ds, 0x3800, 2 * Ps, &again, &mapped) == 0 && again == dev + 3 * Ps
         && mapped == 0x800                                // cut at the end
         && dma_unmap(s, dev + 0x1234) == 0 && dma_unmap(s, dev) == -ZV_ENOENT
         && dma_map(s, ds, 0x800, Ps, &again) == 0 && again == dev
         && Kt::drop(s) == 0 && Kt::drop(ds) == 0;
}

// Through a DMA task: device addresses at 2 MB boundaries of the window,
// where the DMA task holds the dataspace's pages; a second space of the
// same task shares its mapper and so its addresses.
bool task_mapper()
{
  enum : uint32_t { Win = 0x30000000 };
  uint32_t const a = space(), b = space(), ds = dataspace(4 * Ps);
  uint32_t const mine = ds ? attached(ds, 4 * Ps) : 0;
  if (!a || !b || !mine || create_task(Dma_task_slot, 0) != 0)
    return false;
  for (uint32_t i = 0; i < 4 * Ps / 4; ++i)
    word(mine + 4 * i) = 0x5a000000 + i;
  uint32_t const task = sel(Dma_task_slot);
  uint32_t d1 = 0, d2 = 0, d3 = 0, mapped = 0;
  if (dma_associate(a, task) || dma_map(a, ds, 0x1800, 2 * Ps, &d1, &mapped)
      || dma_map(a, ds, 0, Ps, &d2) || dma_associate(b, task) || dma_map(b, ds, 0, Ps, &d3))
    return false;
  out << "KT: task mapper device addresses " << Hex{d1} << " " << Hex{d2} << " " << Hex{d3} << "\n";
  if (d1 != 2 * Mb + 0x800 || mapped != 2 * Ps || d2 != 4 * Mb || d3 != 6 * Mb)
    return false;

  // The DMA task's pages at 2 MB are the dataspace's from its second page.
  uint32_t at = Win;
  if (Kt::rm_attach(Kt::Own_rm, &at, 3 * Ps, Zv::Rm::Reserved, 0) || at != Win)
    return false;
  for (uint32_t p = 0; p < 3 * Ps; p += Ps)
    if (task_map(ZV_BASE_TASK_CAP, Dma_task_slot, Win + p,
                 Zv_fpage::mem(2 * Mb + p, 12, ZV_FPAGE_RW).raw()))
      return false;
  for (uint32_t i = 0; i < 3 * Ps / 4; ++i)
    if (word(Win + 4 * i) != 0x5a000000 + Ps / 4 + i)
      return false;
  word(Win + 8) = 0x12345678;
  if (word(mine + Ps + 8) != 0x12345678)
    return false;
  // Gone from the DMA task with the unmap; the room is free again.
  if (Kt::rm_detach(Kt::Own_rm, Win, 3 * Ps) < 0 || Kt::unmap_own(Win, 3 * Ps)
      || dma_unmap(a, d1 + 0x1000) || dma_unmap(b, d1) != -ZV_ENOENT
      || dma_map(b, ds, 0, 2 * Ps, &d3) || d3 != 2 * Mb)
    return false;
  return Kt::drop(a) == 0 && Kt::drop(b) == 0 && Kt::drop(ds) == 0
         && drop_cap(Dma_task_slot) == 0;
}

// ---------------------------------------------------- racing threads

uint32_t race_space, race_ds;
unsigned volatile failures;

// Map one page, unmap it by its device address, many times over.
void racer(unsigned)
{
  unsigned bad = 0;
  for (unsigned i = 0; i < Rounds; ++i)
    {
      uint32_t dev = 0;
      if (dma_map(race_space, race_ds, (i & 3) * Ps, Ps, &dev) || dev % (2 * Mb)
          || dma_unmap(race_space, dev + 0x10))
        ++bad;
    }
  __atomic_add_fetch(&failures, bad, __ATOMIC_RELAXED);
}

bool racing_maps()
{
  race_space = space();
  race_ds = dataspace(4 * Ps);
  if (!race_space || !race_ds || create_task(Dma_task_slot, 0) != 0
      || dma_associate(race_space, sel(Dma_task_slot)))
    return false;
  unsigned const n = Kt::run_racers(racer, Thread_slot);
  if (!n)
    return false;
  out << "KT: " << n << " threads mapped and unmapped " << Rounds << " pages each\n";
  // Every mapping went: the first room is free.
  uint32_t dev = 0;
  return failures == 0 && dma_map(race_space, race_ds, 0, Ps, &dev) == 0 && dev == 2 * Mb;
}

Kt::Case const cases[] = {
  {"protocol errors", protocol_errors},
  {"physical", physical},
  {"task mapper", task_mapper},
  {"racing maps", racing_maps},
};

}

int main(uint32_t)
{
  init_out();
  out << "KT: start\n";
  mem = Kt::mem_alloc();
  unsigned passed = check("find mem", mem);
  if (passed)
    passed += Kt::run_cases(cases);
  Kt::done(passed, 1 + sizeof(cases) / sizeof(cases[0]));
}
