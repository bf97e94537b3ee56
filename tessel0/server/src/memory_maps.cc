/*
 * Builds the RAM and I/O memory maps by applying the kernel info page's descriptors in table
 * order, each acting on what the earlier ones left. Conventional memory is added to the RAM map
 * and taken out of the other, shared, info and arch areas the other way round, and reserved areas
 * leave both. When a range cannot be set, the maps are printed and fill_memory_maps returns false,
 * which init_memory_maps_from_kip turns into an endless sleep.
 */
#include "memory_maps.h"

#include <zv/kip.h>

#include "basic_ostream.h"
#include "debugger_object.h"
#include "fatal.h"

namespace {

typedef Mem_map::Range Range;
typedef Zv::Kip::Mem_desc Mem_desc;

enum : uint32_t { Kind_ram = 7, Kind_io = 6, Top_version_byte = 0x87 };

// Rounds to the whole pages inside the descriptor, so that a partly covered page does not count as
// RAM: 0x1234-0x4abc becomes 0x2000-0x3fff.
Range inward(Mem_desc const &d, uint32_t owner, uint32_t kind)
{
  uint32_t const start = (d.start() + 0xfff) & Mem_map::Page_mask;
  uint32_t const end = ((uint64_t(d.end()) + 1) & Mem_map::Page_mask) - 1;
  return Range{start | owner, end, kind};
}

// Rounds out to each page touched: 0x1234-0x4abc becomes 0x1000-0x4fff.
Range outward(Mem_desc const &d, uint32_t owner, uint32_t kind)
{ return Range{(d.start() & Mem_map::Page_mask) | owner, d.end() | 0xfff, kind}; }

Range with(Range r, uint32_t owner, uint32_t kind)
{ return Range{r.start_page() | owner, r.end, kind}; }

}

bool fill_memory_maps(Ipc_layer *ipc, Memory_maps const &maps, uint32_t kip_addr)
{
  auto *kip = reinterpret_cast<zv_kernel_info_t *>(uintptr_t(kip_addr));
  if ((kip->version >> 24) != Top_version_byte)
    {
      Zv::cout << "TESSEL0: is designed to run on ZELKOR only\n";
      enter_debugger(ipc, "FATAL");
    }

  // The whole address space starts out free for I/O, so an area that no descriptor names stays
  // available there.
  maps.iomem->add_free(Range{0, ~0U, Kind_io});

  Mem_desc const *d = kip->mem_descs();
  for (unsigned i = 0; i < kip->num_mem_descs(); ++i, ++d)
    {
      if (d->is_virtual())
        continue;

      bool ok = true;
      Range failed{};
      // Notes a failure without leaving the switch, so the steps for both maps run and the last
      // range that failed is the one printed.
      auto set = [&](Mem_map *m, Range r) {
        if (!m->set_range(r))
          {
            ok = false;
            failed = r;
          }
      };

      switch (d->type())
        {
        case Mem_desc::Conventional:
          {
            Range const r = inward(*d, Mem_map::Owner_free, Kind_ram);
            maps.ram->add_free(r);
            set(maps.iomem, with(r, Mem_map::Owner_reserved, Kind_io));
            break;
          }
        case Mem_desc::Reserved:
        case Mem_desc::Dedicated:
          {
            Range const r = outward(*d, Mem_map::Owner_reserved, Kind_io);
            set(maps.iomem, r);
            set(maps.ram, with(r, Mem_map::Owner_reserved, Kind_ram));
            break;
          }
        case Mem_desc::Shared:
        case Mem_desc::Info:
        case Mem_desc::Arch:
          {
            Range const r = outward(*d, Mem_map::Owner_free, Kind_io);
            maps.iomem->add_free(r);
            set(maps.ram, with(r, Mem_map::Owner_reserved, Kind_io));
            break;
          }
        case Mem_desc::Bootloader:
          {
            // The area leaves the I/O map but stays in the RAM map, owned by the root task with
            // the descriptor's sub-type as its rights.
            Range const r = outward(*d, Mem_map::Owner_reserved, Kind_io);
            set(maps.iomem, r);
            set(maps.ram, with(r, Mem_map::Owner_root_task, d->sub_type()));
            break;
          }
        default:
          break;
        }

      if (!ok)
        {
          Zv::cout << "TESSEL0: Could not reserve memory\n";
          print_mem_range(failed);
          Zv::cout << "\n";
          dump_memory_maps(maps);
          Zv::cout << "FATAL: Tessel0 terminated!\n";
          return false;
        }
    }
  return true;
}

void init_memory_maps_from_kip(Ipc_layer *ipc, Memory_maps const &maps, uint32_t kip)
{
  if (!fill_memory_maps(ipc, maps, kip))
    tessel0_sleep_forever();
}

void dump_memory_maps(Memory_maps const &maps)
{
  Zv::cout << "TESSEL0: Dump of all resource maps\n"
           << "RAM:------------------------\n";
  maps.ram->dump();
  Zv::cout << "IOMEM:----------------------\n";
  maps.iomem->dump();
}
