// The GICv2: distributor and memory-mapped CPU interface. One object is
// both the kernel's interrupt manager (global number = pin) and its GIC.
#pragma once

#include "gic.h"
#include "irq_mgr.h"

class Gic_chip : public Irq_mgr, public Gic
{
public:
  // Distributor registers (byte offsets) besides those of every GIC.
  enum : unsigned long
  {
    GICD_ITARGETSR = 0x800,
    GICD_SGIR = 0xf00,
    GICD_CPENDSGIR = 0xf10,
    GICD_PIDR2 = 0xfe8,
  };

  // CPU-interface registers.
  enum : unsigned long
  {
    GICC_CTLR = 0x00,
    GICC_PMR = 0x04,
    GICC_IAR = 0x0c,
    GICC_EOIR = 0x10,
  };

  enum : Unsigned32
  {
    Sgir_others = 0x01000000,    // every CPU but the sender
    Spurious_mask = 0x3fc,       // IDs 1020-1023
  };

  // Register blocks of the distributor and the CPU interface; set up by init.
  Gic_chip(Zv::Io_register_block const *dist, Zv::Io_register_block const *cpu);

  // The pin count that GICD_TYPER gives.
  static Mword nr_pins(Zv::Io_register_block const *dist);

  // Boot CPU: distributor and this CPU's interface, the pin table (from
  // alloc), the IRQ handler; then the kernel's manager and GIC.
  void init(Table_alloc *alloc);

  // The IRQ handler: takes the pending interrupt of the calling CPU and
  // runs its line.
  static void handle_irq();
  void handle();

  // Irq_mgr
  Mword translate(Mword irq) const override { return irq; }
  Chip_pin chip_pin(Mword irq) const override;
  Mword nr_irqs() const override { return Gic::nr_irqs(); }
  Mword nr_msis() const override { return 0; }
  int msi_info(Mword, Unsigned64, Msi_info *) const override { return E_nosys; }

  // Irq_chip; set_cpu is also the manager's, as numbers are pins.
  void mask(Mword pin) override;
  void unmask(Mword pin) override;
  void ack(Mword pin) override;
  void mask_and_ack(Mword pin) override;
  int set_mode(Mword pin, Mode mode) override;
  bool is_edge_triggered(Mword pin) const override;
  void set_cpu(Mword pin, unsigned cpu) override;

  // Gic
  void send_ipi(unsigned cpu, Mword sgi) override;
  void send_ipi_others(Mword sgi) override;
  void send_ipi_raw(Mword sgi, Unsigned64 target) override;
  void init_cpu(unsigned cpu, bool resume) override;
  int version() const override { return 2; }
  void set_priority(Mword pin, Unsigned8 prio) override;
  Unsigned8 get_priority(Mword pin) const override;
  Unsigned32 get_pmr() const override;
  void set_pmr(Unsigned32 value) override;
  Mword pending() override;

  // The CPU's own target mask in bits 16-23, as GICD_SGIR takes it.
  Unsigned32 sgi_target(unsigned cpu) const { return _sgi_target[cpu]; }

private:
  // The calling CPU's interface mask in every byte.
  Unsigned32 own_targets() const;

  Zv::Io_register_block const *_cpu;
  Unsigned32 _sgi_target[Cpu_number::Max_cpus] = {};

  static Gic_chip *_primary;
};
