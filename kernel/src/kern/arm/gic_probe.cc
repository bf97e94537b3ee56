// Finding the GIC of the board and setting it up.

#include <new>
#include <stdio.h>

#include "boot_alloc.h"
#include "gic_its.h"
#include "gic_v2.h"
#include "gic_v3.h"
#include "gic_v3_irq_mgr.h"
#include "kmem.h"
#include "panic.h"

namespace {

// The ITS block ends at 0x08080000 + 0x20000 = 0x080a0000, exactly where the redistributors begin.
enum : Address
{
  Gicd_phys = 0x08000000,
  Gicd_size = 0x10000,
  Gicc_phys = 0x08010000,
  Gicc_size = 0x2000,
  Gicr_phys = 0x080a0000,
  Gicr_size = 0xf60000,
  Its_phys = 0x08080000,
  Its_size = 0x20000,
};

// The chips with their register blocks, from the boot allocator.
struct Gic_v2_device
{
  Zv::Io_register_block_mmio dist;
  Zv::Io_register_block_mmio cpu;
  Gic_chip chip;

  Gic_v2_device(Address d, Address c) : dist(d), cpu(c), chip(&dist, &cpu) {}
};

// Members are built in the order declared, so the blocks must stay ahead of the chip that is given
// their addresses.
struct Gic_v3_device
{
  Zv::Io_register_block_mmio dist;
  Zv::Io_register_block_mmio redist;
  Gic_v3_chip chip;

  Gic_v3_device(Address d, Address r)
  : dist(d), redist(r), chip(&dist, &redist, Gicr_phys, Gicr_size)
  {}
};

struct Its_unit
{
  Zv::Io_register_block_mmio regs;
  Gic_its its;

  explicit Its_unit(Address r) : regs(r) {}
};

// The revision is in bits 4 to 7: 0x2b gives 2.
unsigned arch_rev(Unsigned32 pidr2) { return (pidr2 >> 4) & 0xf; }

void *table_alloc(size_t bytes) { return Boot_alloc::k()->alloc(bytes); }

// Never returns null: without memory the boot stops here. Nothing in this code frees the object.
template<typename T, typename... A>
T *boot_new(A... a)
{
  void *mem = table_alloc(sizeof(T));
  if (!mem)
    panic("GIC: no memory for the chip");
  return new (mem) T(a...);
}

void init_v2(Address dist)
{
  puts("GICv2");
  Address cpu = Kmem::map_mmio(Gicc_phys, Gicc_size);
  boot_new<Gic_v2_device>(dist, cpu)->chip.init(table_alloc);
}

// Called back from the chip's init with the number of LPIs. The ITS returned lives inside its
// unit, next to the registers it uses.
Gic_its *probe_its(unsigned nr_lpis)
{
  Its_unit *u = boot_new<Its_unit>(Kmem::map_mmio(Its_phys, Its_size));
  u->its.init(&u->regs, Its_phys, nr_lpis);
  return &u->its;
}

void init_v3(Address dist)
{
  puts("GICv3");
  Address redist = Kmem::map_mmio(Gicr_phys, Gicr_size);
  Gic_v3_chip *chip = &boot_new<Gic_v3_device>(dist, redist)->chip;
  chip->init(table_alloc, probe_its);
  // The manager follows the chip's init; for a GICv2 the chip's own init sets it.
  Irq_mgr::mgr = boot_new<Gic_v3_irq_mgr>(chip);
}

}

// Each version has its ID register at another offset, so the GICv2 place is read first and the
// GICv3 place only if that does not say 2.
void Gic_probe::init()
{
  Address dist = Kmem::map_mmio(Gicd_phys, Gicd_size);
  Zv::Io_register_block_mmio regs(dist);
  if (arch_rev(regs.read32(Gic_chip::GICD_PIDR2)) == 2)
    init_v2(dist);
  else if (arch_rev(regs.read32(Gic_v3_chip::GICD_PIDR2)) == 3)
    init_v3(dist);
  else
    panic("GIC not found or not supported");
}
