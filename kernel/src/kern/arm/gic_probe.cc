// Finding the GIC of the board and setting it up.

#include <new>
#include <stdio.h>

#include "boot_alloc.h"
#include "gic_v2.h"
#include "kmem.h"
#include "panic.h"

namespace {

enum : Address
{
  Gicd_phys = 0x08000000,
  Gicd_size = 0x10000,
  Gicc_phys = 0x08010000,
  Gicc_size = 0x2000,
};

// The chip with its two register blocks, from the boot allocator.
struct Gic_v2_device
{
  Zv::Io_register_block_mmio dist;
  Zv::Io_register_block_mmio cpu;
  Gic_chip chip;

  Gic_v2_device(Address d, Address c) : dist(d), cpu(c), chip(&dist, &cpu) {}
};

unsigned arch_rev(Unsigned32 pidr2) { return (pidr2 >> 4) & 0xf; }

void *table_alloc(size_t bytes) { return Boot_alloc::k()->alloc(bytes); }

}

void Gic_probe::init()
{
  Address dist = Kmem::map_mmio(Gicd_phys, Gicd_size);
  Zv::Io_register_block_mmio regs(dist);
  // A GICv3 has no driver in this kernel.
  if (arch_rev(regs.read32(Gic_chip::GICD_PIDR2)) != 2)
    panic("GIC not found or not supported");

  puts("GICv2");
  void *mem = Boot_alloc::k()->alloc(sizeof(Gic_v2_device));
  if (!mem)
    panic("GIC: no memory for the chip");
  Address cpu = Kmem::map_mmio(Gicc_phys, Gicc_size);
  auto *dev = new (mem) Gic_v2_device(dist, cpu);
  dev->chip.init(table_alloc);
}
