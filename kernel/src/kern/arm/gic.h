// What every GIC offers beyond its pin table: IPIs as software-generated
// interrupts, per-CPU set-up, priorities. SGIs (0-15) and PPIs (16-31)
// exist once per CPU; the pin table keeps a row of them for each CPU.
#pragma once

#include <io_register_block.h>

#include "irq_chip.h"
#include "irq_handler.h"
#include "spin_lock.h"

class Gic : public Pin_table_chip
{
public:
  enum : Mword { Nr_percpu = 32 };
  enum : unsigned { Unknown_cpu = ~0U };

  // Distributor registers that both versions have at the same offsets; a
  // GICv3 redistributor's SGI frame has those of the private pins there too.
  enum : unsigned long
  {
    GICD_CTLR = 0x000,
    GICD_TYPER = 0x004,
    GICD_IGROUPR = 0x080,
    GICD_ISENABLER = 0x100,
    GICD_ICENABLER = 0x180,
    GICD_ICPENDR = 0x280,
    GICD_ICACTIVER = 0x380,
    GICD_IPRIORITYR = 0x400,
    GICD_ICFGR = 0xc00,
  };

  enum : Unsigned32
  {
    Priority = 0xa0,
    Priority_mask = 0xf0,
    Sgis_enabled = 0x1e,         // SGIs 1-4: the kernel's IPIs
  };

  // Boot-time memory for the chip's tables.
  typedef void *Table_alloc(size_t bytes);

  virtual void send_ipi(unsigned cpu, Mword sgi) = 0;
  // To every CPU but the sender.
  virtual void send_ipi_others(Mword sgi) = 0;
  // target already in the form of the SGI register.
  virtual void send_ipi_raw(Mword sgi, Unsigned64 target) = 0;
  // Set-up of the calling CPU, whose number is cpu.
  virtual void init_cpu(unsigned cpu, bool resume) = 0;
  virtual int version() const = 0;
  virtual void set_priority(Mword pin, Unsigned8 prio) = 0;
  virtual Unsigned8 get_priority(Mword pin) const = 0;
  virtual Unsigned32 get_pmr() const = 0;
  virtual void set_pmr(Unsigned32 value) = 0;
  // The ID of the highest pending interrupt, taken (SGIs also ended).
  virtual Mword pending() = 0;

  // Per-CPU pins go into the calling CPU's row.
  bool attach(Irq_line *line, Mword pin, bool init) override;
  Irq_line *irq(Mword pin) const override;
  char const *chip_name() const override { return "GIC"; }

  // The calling CPU's number as init_cpu learnt it, Unknown_cpu before.
  unsigned current_cpu() const;

  // The kernel's GIC, for IPIs and the set-up of application CPUs.
  static Gic *kernel_gic() { return _kernel_gic; }
  // Secondary-CPU start: the calling CPU, number cpu, comes up.
  static void init_app_cpu(unsigned cpu) { _kernel_gic->init_cpu(cpu, false); }

protected:
  explicit Gic(Zv::Io_register_block const *dist) : _dist(dist) {}
  ~Gic() = default;

  // init_cpu: the calling CPU is number cpu.
  void record_cpu(unsigned cpu);
  bool cpu_known(unsigned cpu) const
  { return cpu < Cpu_number::Max_cpus && (__atomic_load_n(&_cpus_known, __ATOMIC_ACQUIRE) >> cpu) & 1; }
  // The MPIDR affinity of a known CPU.
  Mword affinity(unsigned cpu) const { return _affinity[cpu]; }
  static void set_kernel_gic(Gic *g) { _kernel_gic = g; }

  static unsigned long word(Mword pin) { return (pin / 32) * 4; }
  static Unsigned32 bit(Mword pin) { return Unsigned32(1) << (pin % 32); }

  // The pin table for n pins (from alloc), then the IRQ handler h.
  void setup_pins(Table_alloc *alloc, Mword n, Irq_handler h);
  // Shared pins 32 to n-1: level, priority 0xa0, disabled, in the group
  // that group gives for each pin's bit.
  void setup_shared_pins(Mword n, Unsigned32 group);
  // A CPU's private pins in the registers at base: only the IPIs enabled,
  // nothing pending or active, priority 0xa0.
  static void setup_private_pins(Zv::Io_register_block const *regs, unsigned long base,
                                 Unsigned32 group);
  // The trigger of a shared pin, in the distributor under its lock.
  int set_shared_mode(Mword pin, Mode mode);
  // The two-bit ICFGR field of a trigger mode: 2 edge, 0 level, -1 for
  // modes there are none of.
  static int trigger_field(Mode mode);
  // The field of pin in the ICFGR words at base.
  static void write_trigger(Zv::Io_register_block const *regs, unsigned long base, Mword pin,
                            Unsigned32 field);
  static bool edge_triggered(Zv::Io_register_block const *regs, unsigned long base, Mword pin);

  Zv::Io_register_block const *_dist;
  Spin_lock _dist_lock;

private:
  Mword _cpus_known = 0;
  Mword _affinity[Cpu_rows] = {};
  static Gic *_kernel_gic;
};

// Start-up stage 2, boot CPU, once kernel memory and device mappings exist:
// finds the GIC, sets it up and installs its IRQ handler, Irq_mgr::mgr and
// the kernel's GIC.
namespace Gic_probe {

void init();

}
