#include "gic_v2.h"

#include "exec_trace.h"
#include "irq_line.h"
#include "kassert.h"

constinit Gic_chip *Gic_chip::_primary = nullptr;

// Proc comes with spin_lock.h (through gic.h), which unit tests resolve to
// their fake.

Gic_chip::Gic_chip(Zv::Io_register_block const *dist, Zv::Io_register_block const *cpu)
: Gic(dist), _cpu(cpu)
{}

Mword Gic_chip::nr_pins(Zv::Io_register_block const *dist)
{ return ((dist->read32(GICD_TYPER) & 0x1f) + 1) * 32; }

void Gic_chip::init(Table_alloc *alloc)
{
  _cpu->write32(GICC_CTLR, 0);
  _dist->write32(GICD_CTLR, 0);
  Mword const n = nr_pins(_dist);

  setup_shared_pins(n, 0);

  _dist->write32(GICD_CTLR, 1);
  // All shared interrupts go to the boot CPU.
  Unsigned32 const self = own_targets();
  for (Mword i = 32; i < n; i += 4)
    _dist->write32(GICD_ITARGETSR + i, self);

  _primary = this;
  setup_pins(alloc, n, handle_irq);

  init_cpu(Cpu_number::boot_cpu(), false);
  set_kernel_gic(this);
  Irq_mgr::mgr = this;
}

void Gic_chip::init_cpu(unsigned cpu, bool resume)
{
  assert(cpu < Cpu_number::Max_cpus);
  record_cpu(cpu);
  _cpu->write32(GICC_CTLR, 0);
  if (!resume)
    {
      // The banked registers of pins 0-31 are this CPU's.
      setup_private_pins(_dist, 0, 0);
      for (unsigned i = 0; i < 4; ++i)
        _dist->write32(GICD_CPENDSGIR + 4 * i, ~0U);
      _sgi_target[cpu] = own_targets() & 0x00ff0000;
    }
  _cpu->write32(GICC_CTLR, 1);
  _cpu->write32(GICC_PMR, Priority_mask);
}

Unsigned32 Gic_chip::own_targets() const
{
  // Every byte of the banked first target word is the calling CPU's mask.
  // A GIC of one CPU reads it as zero; its only interface is number 0,
  // and an SGI to an empty target list would reach no one.
  Unsigned32 t = _dist->read32(GICD_ITARGETSR);
  return t ? t : 0x01010101;
}

void Gic_chip::handle_irq() { _primary->handle(); }

void Gic_chip::handle()
{
  Unsigned32 const iar = _cpu->read32(GICC_IAR);
  // An SGI is ended at once, with its source CPU: a second one from the
  // same source can come in while the first is handled.
  bool const sgi = (iar & 0x3f0) == 0;
  if (sgi)
    _cpu->write32(GICC_EOIR, iar);
  if ((iar & Spurious_mask) == Spurious_mask)
    return;

  Mword const id = iar & 0x3ff;
  Irq_line *line = irq(id);
  if (!line)
    {
      if (!sgi)
        _cpu->write32(GICC_EOIR, id);
      return;
    }
  Exec_trace::irq_trigger(line);
  line->hit();
}

Irq_mgr::Chip_pin Gic_chip::chip_pin(Mword irq) const
{ return Chip_pin{const_cast<Gic_chip *>(this), irq}; }

void Gic_chip::mask(Mword pin)
{
  assert(Proc::irqs_disabled());
  _dist->write32(GICD_ICENABLER + word(pin), bit(pin));
}

void Gic_chip::unmask(Mword pin)
{
  assert(Proc::irqs_disabled());
  _dist->write32(GICD_ISENABLER + word(pin), bit(pin));
}

void Gic_chip::ack(Mword pin) { _cpu->write32(GICC_EOIR, pin); }

void Gic_chip::mask_and_ack(Mword pin)
{
  assert(Proc::irqs_disabled());
  _dist->write32(GICD_ICENABLER + word(pin), bit(pin));
  _cpu->write32(GICC_EOIR, pin);
}

int Gic_chip::set_mode(Mword pin, Mode mode)
{
  if (!mode.set())
    return 0;
  // SGIs have no mode; the PPIs' fields are banked.
  return pin < 16 ? int(E_inval) : set_shared_mode(pin, mode);
}

bool Gic_chip::is_edge_triggered(Mword pin) const
{ return pin >= 16 && edge_triggered(_dist, 0, pin); }

void Gic_chip::set_cpu(Mword pin, unsigned cpu)
{
  if (cpu >= Cpu_number::Max_cpus)
    return;
  _dist->write8(GICD_ITARGETSR + pin, (_sgi_target[cpu] >> 16) & 0xff);
}

void Gic_chip::send_ipi(unsigned cpu, Mword sgi)
{
  assert(cpu < Cpu_number::Max_cpus);
  _dist->write32(GICD_SGIR, sgi | _sgi_target[cpu]);
}

void Gic_chip::send_ipi_others(Mword sgi) { _dist->write32(GICD_SGIR, sgi | Sgir_others); }

void Gic_chip::send_ipi_raw(Mword sgi, Unsigned64 target)
{ _dist->write32(GICD_SGIR, sgi | Unsigned32(target)); }

void Gic_chip::set_priority(Mword pin, Unsigned8 prio) { _dist->write8(GICD_IPRIORITYR + pin, prio); }

Unsigned8 Gic_chip::get_priority(Mword pin) const { return _dist->read8(GICD_IPRIORITYR + pin); }

Unsigned32 Gic_chip::get_pmr() const { return _cpu->read32(GICC_PMR); }

void Gic_chip::set_pmr(Unsigned32 value) { _cpu->write32(GICC_PMR, value); }

Mword Gic_chip::pending()
{
  Unsigned32 const iar = _cpu->read32(GICC_IAR);
  if ((iar & 0x3ff) < 16)
    _cpu->write32(GICC_EOIR, iar);
  return iar & 0x3ff;
}
