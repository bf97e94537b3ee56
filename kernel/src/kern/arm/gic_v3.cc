/*
 * Drives an ARM GICv3 from boot set-up to interrupt dispatch. init() programs the distributor,
 * then the LPI tables and the calling CPU through init_cpu(), and adds the ITS last; other CPUs
 * need only init_cpu(). An interrupt enters at handle_irq(), is acknowledged in handle() and goes
 * to its Irq_line, with IDs from 8192 up resolved by the MSI chip. Pins below 32 are reached
 * through the redistributor offset kept in _cpus, higher ones through the distributor. The ITS
 * list is published by its count, so readers load _nr_its before they index _its.
 */
#include "gic_v3.h"

#include <new>
#include <stdio.h>
#include <string.h>

#include "exec_trace.h"
#include "gic_its.h"
#include "gic_msi_chip.h"
#include "gic_reg64.h"
#include "gic_v3_cpuif.h"
#include "irq_line.h"
#include "kassert.h"
#include "panic.h"
#include "warn.h"

// handle_irq() is static and gets no argument, so it finds its chip here. init() sets this before
// it installs the handler.
constinit Gic_v3_chip *Gic_v3_chip::_primary = nullptr;

namespace {

enum : Unsigned64
{
  Typer_plpis = 1,
  Typer_vlpis = 2,
  Typer_last = 0x10,
  Pendbaser_ptz = Unsigned64(1) << 62,   // the table is zero
  Cache_shift = 7,                       // of PROPBASER and PENDBASER
  Share_shift = 10,
};

// Bits 4 to 7 of PIDR2 hold the architecture revision: 3 for GICv3, 4 for GICv4.
unsigned arch_rev(Unsigned32 pidr2) { return (pidr2 >> 4) & 0xf; }

}

Gic_v3_chip::Gic_v3_chip(Zv::Io_register_block const *dist, Zv::Io_register_block const *redist,
                         Address redist_phys, Address redist_size)
: Gic(dist), _redist(redist), _redist_phys(redist_phys), _redist_size(redist_size)
{}

// Polls until the GIC has taken over an earlier register write. The number of polls is bounded,
// and on a timeout it only warns, so callers continue either way.
void Gic_v3_chip::wait_rwp(Zv::Io_register_block const *regs, unsigned long ctlr, Unsigned32 rwp,
                           char const *what) const
{
  for (Unsigned32 i = 0; i < Rwp_polls; ++i)
    {
      if (!(regs->read32(ctlr) & rwp))
        return;
      Proc::pause();
    }
  printf(WARN_PREFIX "%s: RWP timed out!\n", what);
}

void Gic_v3_chip::init(Table_alloc *alloc, Its_probe *its)
{
  // Affinity routing must not be switched while interrupt groups are enabled, so everything goes
  // off first and the wait makes sure that it is.
  _dist->write32(GICD_CTLR, 0);
  wait_rwp(_dist, GICD_CTLR, Ctlr_rwp, "GICD");
  // The field counts blocks of 32 pins, less one: a value of 3 gives (3 + 1) * 32 = 128 pins, the
  // 32 private ones included.
  Mword const n = ((_dist->read32(GICD_TYPER) & 0x1f) + 1) * 32;

  setup_shared_pins(n, ~0U);
  _dist->write32(GICD_CTLR, Ctlr_enable);
  wait_rwp(_dist, GICD_CTLR, Ctlr_rwp, "GICD");
  // All shared interrupts go to the boot CPU.
  Mword const self = Proc::cpu_affinity() & 0x00ffffff;
  // IROUTER takes effect only with affinity routing on, hence after the enable above. Pins below
  // 32 are private and have no route.
  for (Mword i = 32; i < n; ++i)
    Gic_reg64::write(_dist, GICD_IROUTER + 8 * i, self);

  _primary = this;
  setup_pins(alloc, n, handle_irq);

  init_lpis(alloc);
  // Needs the configuration table and _id_bits from init_lpis(). The ITS comes later, so add_its()
  // maps this CPU's collection, while CPUs started afterwards map theirs in init_cpu_lpis().
  init_cpu(Cpu_number::boot_cpu(), false);
  // Without LPIs there is nothing to translate to: the ITS's registers are
  // not touched, it may not even be there.
  if (_lpis)
    if (Gic_its *i = its(_msi->nr_irqs()))
      add_its(i);
  set_kernel_gic(this);
}

// ---------------------------------------------------------------- LPIs

void Gic_v3_chip::init_lpis(Table_alloc *alloc)
{
  Unsigned32 const typer = _dist->read32(GICD_TYPER);
  unsigned const id_bits = ((typer >> 19) & 0x1f) + 1;
  // LPI IDs start at 8192, so 13 ID bits leave no room for one, and 14 bits give 8192 of them.
  if (!(typer & (1U << 17)) || (Unsigned64(1) << id_bits) <= Lpi_base)
    {
      _lpis = false;
      printf(WARN_PREFIX "GIC: Does not implement LPIs...\n");
      return;
    }

  unsigned const nr_field = (typer >> 11) & 0x1f;
  // A nonzero field gives the number of LPIs as a power of two: 8 means 2^9 = 512. Zero means that
  // the ID width alone is the limit.
  Unsigned64 const max = nr_field ? Unsigned64(1) << (nr_field + 1)
                                  : (Unsigned64(1) << id_bits) - Lpi_base;
  unsigned const used = max < Max_msis ? unsigned(max) : unsigned(Max_msis);
  _lpis = true;

  // One byte per LPI, for the IDs from 8192 up to the next power of two.
  unsigned b = 0;
  // With 512 LPIs the IDs end below 8704, which needs b = 14. The table then has 16384 - 8192 =
  // 8192 bytes, more than the LPIs in use.
  while ((Unsigned64(1) << b) < Unsigned64(used) + Lpi_base)
    ++b;
  _id_bits = b;
  size_t const size = (size_t(1) << b) - Lpi_base;
  if (!_lpi_cfg.alloc(size, 0x1000))
    panic("GIC: Failed to allocate redistributor LPI configuration table.\n");
  // Every LPI starts out disabled, also those in the table beyond the used ones.
  memset(_lpi_cfg.virt(), Gic_msi_chip::Cfg_disabled, size);

  _its = static_cast<Gic_its **>(alloc(Max_its * sizeof(Gic_its *)));
  void *lpis = alloc(used * sizeof(Msi_lpi));
  void *pins = alloc(table_size(used, 0));
  void *chip = alloc(sizeof(Gic_msi_chip));
  if (!_its || !lpis || !pins || !chip)
    panic("GIC: no memory for %u MSIs", used);
  Msi_lpi *l = static_cast<Msi_lpi *>(lpis);
  for (unsigned i = 0; i < used; ++i)
    new (&l[i]) Msi_lpi(i);
  // The MSI chip gets the lookup function and this object instead of an ITS, as no ITS is
  // registered yet.
  _msi = new (chip) Gic_msi_chip(l, used, pins, &_lpi_cfg, lookup_its, this);

  printf("GIC: Supports up to %u LPIs, using %u.\n",
         max > 0xffffffffU ? 0xffffffffU : unsigned(max), used);
}

// Gives the CPU's redistributor its two LPI tables and turns LPIs on. Both base registers must be
// complete before the enable bit is set, because the redistributor may use the tables from then
// on.
void Gic_v3_chip::init_cpu_lpis(unsigned cpu)
{
  unsigned long const rd = _cpus[cpu].rd;
  Unsigned32 const ctlr = _redist->read32(rd + GICR_CTLR);
  Unsigned64 const typer = Gic_reg64::read(_redist, rd + GICR_TYPER);
  if (!(typer & Typer_plpis))
    panic("GIC: Redistributor does not support physical LPIs.\n");
  // The table registers must not be changed while LPIs are enabled, so an earlier owner's set-up
  // cannot be replaced here.
  if (ctlr & Rctlr_enable_lpis)
    panic("GIC: LPI support of redistributor is already enabled.\n");

  // All CPUs share the one configuration table. The ID width is stored less one, so 14 bits are
  // written as 13; the page-aligned address leaves the low 12 bits to the fields.
  Gic_reg64::write(_redist, rd + GICR_PROPBASER,
                   (_lpi_cfg.phys() & ~0xfffU) | (_id_bits - 1)
                   | Unsigned64(_lpi_cfg.shareability()) << Share_shift
                   | Unsigned64(_lpi_cfg.cacheability()) << Cache_shift);
  _lpi_cfg.negotiate(_redist, rd + GICR_PROPBASER, Cache_shift);
  _lpi_cfg.make_coherent();

  // One bit per interrupt ID; the IDs below 8192 have theirs too.
  Gic_mem_chunk &p = _cpus[cpu].pending;
  // For 14 ID bits this is 16384 / 8 = 2048 bytes. The 64 KB alignment keeps the low 16 address
  // bits clear for the attributes.
  size_t const size = (size_t(1) << _id_bits) / 8;
  if (!p.alloc(size, 0x10000))
    panic("GIC: Failed to allocate redistributor LPI pending table.\n");
  Gic_reg64::write(_redist, rd + GICR_PENDBASER,
                   (p.phys() & ~0xffffU) | Unsigned64(p.shareability()) << Share_shift
                   | Unsigned64(p.cacheability()) << Cache_shift | Pendbaser_ptz);
  p.negotiate(_redist, rd + GICR_PENDBASER, Cache_shift);
  p.make_coherent();

  _redist->write32(rd + GICR_CTLR, ctlr | Rctlr_enable_lpis);

  unsigned const proc = (typer >> 8) & 0xffff;
  // Maps this CPU on each ITS registered so far. The target is passed both as physical address and
  // as processor number, the two forms in which an ITS can name a redistributor.
  for (unsigned i = 0; i < __atomic_load_n(&_nr_its, __ATOMIC_ACQUIRE); ++i)
    _its[i]->map_collection(cpu, _redist_phys + rd, proc);
}

// Requires LPIs, since _its is allocated only with them. Once Max_its are registered, a further
// ITS is ignored.
void Gic_v3_chip::add_its(Gic_its *its)
{
  assert(_lpis);
  if (_nr_its >= Max_its)
    return;
  _its[_nr_its] = its;
  // The slot is filled before the count grows. A reader that sees the new count with its acquire
  // load therefore also sees the pointer.
  __atomic_store_n(&_nr_its, _nr_its + 1, __ATOMIC_RELEASE);
  for (unsigned cpu = 0; cpu < Cpu_number::Max_cpus; ++cpu)
    if (_cpus[cpu].pending.is_valid())
      {
        unsigned long const rd = _cpus[cpu].rd;
        unsigned const proc = (Gic_reg64::read(_redist, rd + GICR_TYPER) >> 8) & 0xffff;
        its->map_collection(cpu, _redist_phys + rd, proc);
      }
}

Gic_its *Gic_v3_chip::lookup_its(void *chip, unsigned index)
{
  Gic_v3_chip *g = static_cast<Gic_v3_chip *>(chip);
  return index < __atomic_load_n(&g->_nr_its, __ATOMIC_ACQUIRE) ? g->_its[index] : nullptr;
}

// ------------------------------------------------------------- per CPU

void Gic_v3_chip::find_redistributor(unsigned cpu)
{
  Mword const aff = Proc::cpu_affinity() & 0x00ffffff;
  for (unsigned long rd = 0;;)
    {
      // An offset past the region yields revision 0 without a register access, which ends the walk
      // like a frame of an unknown revision.
      unsigned const rev = rd < _redist_size ? arch_rev(_redist->read32(rd + GICR_PIDR2)) : 0;
      if (rev != 3 && rev != 4)
        break;
      Unsigned64 const typer = Gic_reg64::read(_redist, rd + GICR_TYPER);
      if ((typer >> 32) == aff)
        {
          printf("CPU%d: GIC Redistributor at %lx for 0x%llx\n", int(cpu), _redist->addr(rd),
                 static_cast<unsigned long long>(aff));
          _cpus[cpu].rd = rd;
          _cpus[cpu].found = true;
          return;
        }
      if (typer & Typer_last)
        break;
      // Frames with virtual LPI support take up 0x40000 bytes instead of 0x20000, so the step
      // depends on the frame just read.
      rd += (typer & Typer_vlpis) ? Redist_stride_vlpi : Redist_stride;
    }
  panic("GIC: Did not find a redistributor for CPU%d\n", int(cpu));
}

// The redistributor must be awake before the CPU interface can receive interrupts from it.
// Clearing the sleep bit is only a request; the children-asleep bit shows when it is done.
void Gic_v3_chip::wake_redistributor(unsigned cpu)
{
  unsigned long const waker = _cpus[cpu].rd + GICR_WAKER;
  Unsigned32 w = _redist->read32(waker);
  if (!(w & Waker_children_asleep))
    return;
  _redist->write32(waker, w & ~Unsigned32(Waker_processor_sleep));
  for (Unsigned32 i = 0; i < Wake_polls; ++i)
    {
      if (!(_redist->read32(waker) & Waker_children_asleep))
        return;
      Proc::pause();
    }
  panic("GIC: redistributor did not awake\n");
}

// Runs on the CPU being set up. A resume skips the redistributor and only restores the CPU
// interface registers.
void Gic_v3_chip::init_cpu(unsigned cpu, bool resume)
{
  assert(cpu < Cpu_number::Max_cpus);
  record_cpu(cpu);
  if (!resume)
    {
      // The offset found here is what sgi_frame() and has_rd() build on, so this comes before all
      // other redistributor accesses.
      find_redistributor(cpu);
      wake_redistributor(cpu);
      setup_private_pins(_redist, sgi_frame(cpu), ~0U);
      wait_rwp(_redist, _cpus[cpu].rd + GICR_CTLR, Rctlr_rwp, "GICR");

      Mword const mpidr = Proc::cpu_affinity();
      // An SGI names its targets by a 16-bit list, one bit per affinity 0 value, so values above
      // 15 do not fit. All ones makes send_ipi() skip the CPU.
      if (mpidr & 0xf0)
        {
          _sgi_target[cpu] = ~Unsigned64(0);
          printf("GICv3: Cpu%u affinity level 0 out of range: %u max is 15\n", cpu,
                 unsigned(mpidr & 0xff));
        }
      else
        {
          // Affinity 1 goes to bit 16, affinity 2 to bit 32, and affinity 0 selects a list bit.
          // For affinity 0x102 that is 1 << 16 | 1 << 2 = 0x10004.
          _sgi_target[cpu] = ((mpidr >> 8) & 0xff) << 16 | Unsigned32(1) << (mpidr & 0xf)
                             | Unsigned64((mpidr >> 16) & 0xff) << 32;
          if (_lpis)
            init_cpu_lpis(cpu);
        }
    }
  // System-register access has to be enabled before the two ICC writes that follow.
  Gic_v3_cpuif::set_hsre(0xf);
  Gic_v3_cpuif::set_igrpen1(1);
  Gic_v3_cpuif::set_pmr(Priority_mask);
}

// ------------------------------------------------------------ IRQ entry

void Gic_v3_chip::handle_irq() { _primary->handle(); }

// Acknowledges one interrupt and dispatches it. Pins from 16 up are not ended here when they have
// a line; ack() or mask_and_ack() does that.
void Gic_v3_chip::handle()
{
  Unsigned32 const iar = Gic_v3_cpuif::iar1();
  Unsigned32 const id = iar & 0xffffff;
  // An SGI is ended at once: the next one can come in while it is handled.
  if (id < 16)
    Gic_v3_cpuif::set_eoir1(iar);
  // These IDs are special, 1023 for instance meaning that nothing is pending. No interrupt became
  // active, so there is none to end.
  if (id >= 1020 && id < 1024)
    return;

  Irq_line *line = Gic_v3_chip::irq(id);
  if (!line)
    {
      // Without a line nobody else would end the interrupt, and it would stay active and hold back
      // others of its priority. SGIs have been ended above.
      if (id >= 16)
        Gic_v3_cpuif::set_eoir1(id);
      return;
    }
  Exec_trace::irq_trigger(line);
  line->hit();
}

Irq_line *Gic_v3_chip::irq(Mword pin) const
{
  // The MSI chip counts from zero: ID 8195 is its pin 3.
  if (pin >= Lpi_base)
    return _lpis ? _msi->irq(pin - Lpi_base) : nullptr;
  return Gic::irq(pin);
}

// -------------------------------------------------------- pin operations

void Gic_v3_chip::mask(Mword pin)
{
  assert(Proc::irqs_disabled());
  if (pin < Nr_percpu)
    return mask_percpu(self(), pin);
  _dist->write32(GICD_ICENABLER + word(pin), bit(pin));
  // A disable takes effect with a delay. After the wait the pin no longer raises interrupts, which
  // unmask() does not need for an enable.
  wait_rwp(_dist, GICD_CTLR, Ctlr_rwp, "GICD");
}

void Gic_v3_chip::mask_percpu(unsigned cpu, Mword pin)
{
  assert(pin < 32);
  assert(Proc::irqs_disabled());
  // A CPU whose redistributor has not been found yet is left alone, as its offset would still be 0
  // and point at another frame.
  if (!has_rd(cpu))
    return;
  _redist->write32(sgi_frame(cpu) + GICD_ICENABLER, bit(pin));
  wait_rwp(_redist, _cpus[cpu].rd + GICR_CTLR, Rctlr_rwp, "GICR");
}

void Gic_v3_chip::unmask(Mword pin)
{
  assert(Proc::irqs_disabled());
  if (pin < Nr_percpu)
    return unmask_percpu(self(), pin);
  _dist->write32(GICD_ISENABLER + word(pin), bit(pin));
}

void Gic_v3_chip::unmask_percpu(unsigned cpu, Mword pin)
{
  assert(pin < 32);
  assert(Proc::irqs_disabled());
  if (has_rd(cpu))
    _redist->write32(sgi_frame(cpu) + GICD_ISENABLER, bit(pin));
}

void Gic_v3_chip::ack(Mword pin) { Gic_v3_cpuif::set_eoir1(pin); }

void Gic_v3_chip::mask_and_ack(Mword pin)
{
  mask(pin);
  Gic_v3_cpuif::set_eoir1(pin);
}

int Gic_v3_chip::set_mode(Mword pin, Mode mode)
{
  if (!mode.set())
    return 0;
  if (pin < 16)
    return E_inval;
  if (pin < Nr_percpu)
    {
      // With interrupts off the code stays on this CPU between self() and the register write.
      Proc::Status s = Proc::cli_save();
      int const r = set_mode_percpu(self(), pin, mode);
      Proc::sti_restore(s);
      return r;
    }
  return set_shared_mode(pin, mode);
}

// Only the CPU itself and its set-up write its private pins' fields.
int Gic_v3_chip::set_mode_percpu(unsigned cpu, Mword pin, Mode mode)
{
  assert(pin < 32);
  assert(Proc::irqs_disabled());
  if (!mode.set())
    return 0;
  int const field = trigger_field(mode);
  if (field < 0)
    return E_inval;
  if (has_rd(cpu))
    write_trigger(_redist, sgi_frame(cpu), pin, field);
  return 0;
}

bool Gic_v3_chip::is_edge_triggered(Mword pin) const
{
  if (pin < 16)
    return false;
  if (pin < Nr_percpu)
    {
      unsigned const cpu = self();
      return has_rd(cpu) && edge_triggered(_redist, sgi_frame(cpu), pin);
    }
  return edge_triggered(_dist, 0, pin);
}

void Gic_v3_chip::set_cpu(Mword pin, unsigned cpu)
{
  // Private pins have no route, and LPIs lie beyond the pin table; both are ignored, as is an
  // unknown CPU.
  if (pin < Nr_percpu || pin >= nr_irqs() || !cpu_known(cpu))
    return;
  Gic_reg64::write(_dist, GICD_IROUTER + 8 * pin, affinity(cpu) & 0x00ffffff);
}

// ------------------------------------------------------------------ IPIs

void Gic_v3_chip::send_ipi(unsigned cpu, Mword sgi)
{
  assert(cpu < Cpu_number::Max_cpus);
  // A CPU not set up yet has target 0, an empty list that reaches nobody.
  Unsigned64 const t = _sgi_target[cpu];
  // The SGI number goes to bits 24 to 27: SGI 3 for target 0x10004 gives 0x3010004.
  if (t != ~Unsigned64(0))
    Gic_v3_cpuif::set_sgi1r(t | Unsigned64(sgi & 0xf) << 24);
}

void Gic_v3_chip::send_ipi_others(Mword sgi)
{ Gic_v3_cpuif::set_sgi1r(Unsigned64(sgi & 0xf) << 24 | Unsigned64(1) << 40); }

void Gic_v3_chip::send_ipi_raw(Mword sgi, Unsigned64 target)
{ Gic_v3_cpuif::set_sgi1r(target | Unsigned64(sgi & 0xf) << 24); }

// ------------------------------------------------------------ priorities

// Private pins only, of the boot CPU.
void Gic_v3_chip::set_priority(Mword irq, Unsigned8 prio)
{
  assert(irq < 32);
  // Priorities take one byte per pin, so the pin number is the byte offset.
  _redist->write8(sgi_frame(Cpu_number::boot_cpu()) + GICD_IPRIORITYR + irq, prio);
}

Unsigned8 Gic_v3_chip::get_priority(Mword irq) const
{
  assert(irq < 32);
  return _redist->read8(sgi_frame(Cpu_number::boot_cpu()) + GICD_IPRIORITYR + irq);
}

Unsigned32 Gic_v3_chip::get_pmr() const { return Gic_v3_cpuif::pmr(); }

void Gic_v3_chip::set_pmr(Unsigned32 value) { Gic_v3_cpuif::set_pmr(value); }

// Reading the register acknowledges the interrupt, so this is more than a query: an SGI is ended
// here, any other real interrupt is left active for the caller to end.
Mword Gic_v3_chip::pending()
{
  Unsigned32 const iar = Gic_v3_cpuif::iar1();
  Unsigned32 const id = iar & 0xffffff;
  if (id < 16)
    Gic_v3_cpuif::set_eoir1(iar);
  return id;
}
