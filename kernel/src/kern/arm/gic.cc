/*
 * Implements what the GIC versions share: the per-CPU rows of private pins, the initial register
 * state and the trigger modes. A CPU's affinity is recorded during its set-up, and later calls
 * find their own row by searching for it, so that recording must come before a CPU uses its
 * private pins. Shared pins are kept in the boot CPU's row.
 */
#include "gic.h"

#include <stdio.h>

#include "kassert.h"
#include "panic.h"

constinit Gic *Gic::_kernel_gic = nullptr;

// Proc comes with spin_lock.h, which unit tests resolve to their fake.
void Gic::record_cpu(unsigned cpu)
{
  assert(cpu < Cpu_rows);
  _affinity[cpu] = Proc::cpu_affinity();
  // The release publishes the affinity stored before it: current_cpu() loads the mask with acquire
  // and so never compares an unwritten entry.
  __atomic_fetch_or(&_cpus_known, Mword(1) << cpu, __ATOMIC_RELEASE);
}

unsigned Gic::current_cpu() const
{
  Mword const me = Proc::cpu_affinity();
  Mword known = __atomic_load_n(&_cpus_known, __ATOMIC_ACQUIRE);
  for (unsigned cpu = 0; known; ++cpu, known >>= 1)
    if ((known & 1) && _affinity[cpu] == me)
      return cpu;
  return Unknown_cpu;
}

bool Gic::attach(Irq_line *line, Mword pin, bool init)
{
  unsigned cpu = is_percpu(pin) ? current_cpu() : Cpu_number::boot_cpu();
  return attach_percpu(cpu, line, pin, init);
}

Irq_line *Gic::irq(Mword pin) const
{ return irq_percpu(is_percpu(pin) ? current_cpu() : Cpu_number::boot_cpu(), pin); }

void Gic::setup_pins(Table_alloc *alloc, Mword n, Irq_handler h)
{
  void *table = alloc(table_size(n, Nr_percpu));
  if (!table)
    panic("GIC: no memory for %lu pins", static_cast<unsigned long>(n));
  set_irq_handler(h);
  printf("Number of IRQs available at this GIC: %d\n", static_cast<int>(n));
  init_pins(n, Nr_percpu, table);
}

void Gic::setup_shared_pins(Mword n, Unsigned32 group)
{
  // ICFGR has two bits per pin, so one word covers 16 pins and pin 48 is at offset 12; zero means
  // level. Priorities take a byte per pin, four to a word.
  for (Mword i = 32; i < n; i += 16)
    _dist->write32(GICD_ICFGR + i / 4, 0);
  for (Mword i = 32; i < n; i += 4)
    _dist->write32(GICD_IPRIORITYR + i, Priority * 0x01010101U);
  for (Mword i = 32; i < n; i += 32)
    {
      _dist->write32(GICD_ICENABLER + word(i), ~0U);
      _dist->write32(GICD_IGROUPR + word(i), group);
    }
}

void Gic::setup_private_pins(Zv::Io_register_block const *regs, unsigned long base,
                             Unsigned32 group)
{
  // Zeros written to the enable registers change nothing, so all pins are disabled first and the
  // IPIs then enabled alone.
  regs->write32(base + GICD_ICENABLER, ~0U);
  regs->write32(base + GICD_ISENABLER, Sgis_enabled);
  regs->write32(base + GICD_IGROUPR, group);
  regs->write32(base + GICD_ICPENDR, ~0U);
  regs->write32(base + GICD_ICACTIVER, ~0U);
  for (unsigned i = 0; i < 8; ++i)
    regs->write32(base + GICD_IPRIORITYR + 4 * i, Priority * 0x01010101U);
}

int Gic::set_shared_mode(Mword pin, Mode mode)
{
  int const field = trigger_field(mode);
  if (field < 0)
    return E_inval;
  // Sixteen pins share the register, so without the lock two concurrent read-modify-writes could
  // lose one of the changes.
  Proc::Status s = _dist_lock.lock_save();
  write_trigger(_dist, 0, pin, field);
  _dist_lock.unlock_restore(s);
  return 0;
}

int Gic::trigger_field(Mode mode)
{
  switch (mode.trigger())
    {
    case Mode::Edge: return 2;
    case Mode::Level: return 0;
    }
  return -1;
}

void Gic::write_trigger(Zv::Io_register_block const *regs, unsigned long base, Mword pin,
                        Unsigned32 field)
{
  // Pin 37 is in the word at offset 8, shift 10; edge (field 2) therefore sets bit 11, the bit
  // that edge_triggered() tests.
  unsigned long const reg = base + GICD_ICFGR + (pin / 16) * 4;
  unsigned const shift = 2 * (pin % 16);
  Unsigned32 const v = regs->read32(reg);
  regs->write32(reg, (v & ~(Unsigned32(3) << shift)) | (field << shift));
}

bool Gic::edge_triggered(Zv::Io_register_block const *regs, unsigned long base, Mword pin)
{ return (regs->read32(base + GICD_ICFGR + (pin / 16) * 4) >> (2 * (pin % 16) + 1)) & 1; }
