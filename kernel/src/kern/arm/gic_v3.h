// The GICv3 with affinity routing: the distributor routes shared pins to a
// CPU by its MPIDR affinity, each CPU's redistributor holds its private
// pins (SGIs and PPIs) and its LPI tables, and the CPU interface is a set
// of system registers. With LPIs the MSI chip and the interrupt
// translation services (ITSs) come in.
#pragma once

#include "gic.h"
#include "gic_mem_chunk.h"

class Gic_its;
class Gic_msi_chip;

class Gic_v3_chip : public Gic
{
public:
  enum : unsigned long
  {
    GICD_IROUTER = 0x6000,       // 64 bits per pin
    GICD_PIDR2 = 0xffe8,
  };

  // Redistributor: the RD frame, then the SGI frame with the private pins
  // at the distributor's offsets.
  enum : unsigned long
  {
    GICR_CTLR = 0x0000,
    GICR_TYPER = 0x0008,
    GICR_WAKER = 0x0014,
    GICR_PROPBASER = 0x0070,
    GICR_PENDBASER = 0x0078,
    GICR_PIDR2 = 0xffe8,
    GICR_SGI = 0x10000,
    Redist_stride = 0x20000,
    Redist_stride_vlpi = 0x40000,
  };

  enum : Unsigned32
  {
    Ctlr_rwp = 0x80000000,
    Ctlr_enable = 0x13,          // both groups, affinity routing
    Rctlr_enable_lpis = 1,
    Rctlr_rwp = 8,
    Waker_processor_sleep = 2,
    Waker_children_asleep = 4,
    Lpi_base = 8192,
    Max_msis = 512,
    Max_its = 16,
    Rwp_polls = 0x8000000,
    Wake_polls = 5000000,
  };

  // dist reaches the distributor; redist the redistributor region of
  // redist_size bytes at physical redist_phys.
  Gic_v3_chip(Zv::Io_register_block const *dist, Zv::Io_register_block const *redist,
              Address redist_phys, Address redist_size);

  // Sets up the board's ITS for nr_lpis events; null when there is none.
  typedef Gic_its *Its_probe(unsigned nr_lpis);
  // Boot CPU: distributor, pin table, IRQ handler, LPI tables and the MSI
  // chip (from alloc), this CPU's redistributor and interface, with LPIs
  // the ITS; then the kernel's GIC.
  void init(Table_alloc *alloc, Its_probe *its);
  // An ITS set up for this GIC's LPIs: every CPU whose LPIs are on gets
  // its collection there.
  void add_its(Gic_its *its);

  bool lpis() const { return _lpis; }
  Gic_msi_chip *msi_chip() const { return _msi; }
  unsigned nr_its() const { return _nr_its; }
  // The lookup of the MSI chip: the ITS with that index, null beyond.
  static Gic_its *lookup_its(void *chip, unsigned index);

  static void handle_irq();
  void handle();

  // Irq_chip; pins below 32 are the calling CPU's, the _percpu operations
  // reach another CPU's through its redistributor.
  void mask(Mword pin) override;
  void mask_percpu(unsigned cpu, Mword pin) override;
  void unmask(Mword pin) override;
  void unmask_percpu(unsigned cpu, Mword pin) override;
  void ack(Mword pin) override;
  void mask_and_ack(Mword pin) override;
  int set_mode(Mword pin, Mode mode) override;
  int set_mode_percpu(unsigned cpu, Mword pin, Mode mode) override;
  bool is_edge_triggered(Mword pin) const override;
  void set_cpu(Mword pin, unsigned cpu) override;

  // LPIs resolve through the MSI chip.
  Irq_line *irq(Mword pin) const override;

  // Gic
  void send_ipi(unsigned cpu, Mword sgi) override;
  void send_ipi_others(Mword sgi) override;
  void send_ipi_raw(Mword sgi, Unsigned64 target) override;
  void init_cpu(unsigned cpu, bool resume) override;
  int version() const override { return 3; }
  void set_priority(Mword pin, Unsigned8 prio) override;
  Unsigned8 get_priority(Mword pin) const override;
  Unsigned32 get_pmr() const override;
  void set_pmr(Unsigned32 value) override;
  Mword pending() override;

  // ICC_SGI1R's target fields for the CPU, all ones for one SGIs cannot reach.
  Unsigned64 sgi_target(unsigned cpu) const { return _sgi_target[cpu]; }
  // The offset of the CPU's redistributor in the region.
  unsigned long redistributor(unsigned cpu) const { return _cpus[cpu].rd; }

private:
  struct Cpu_state
  {
    bool found = false;
    unsigned long rd = 0;                // RD frame, offset in the region
    Gic_mem_chunk pending;               // LPI pending table
  };

  void wait_rwp(Zv::Io_register_block const *regs, unsigned long ctlr, Unsigned32 rwp,
                char const *what) const;
  void find_redistributor(unsigned cpu);
  void wake_redistributor(unsigned cpu);
  void init_lpis(Table_alloc *alloc);
  void init_cpu_lpis(unsigned cpu);
  // The calling CPU's number for its private pins, Unknown_cpu before
  // init_cpu.
  unsigned self() const { return current_cpu(); }
  bool has_rd(unsigned cpu) const { return cpu < Cpu_number::Max_cpus && _cpus[cpu].found; }
  unsigned long sgi_frame(unsigned cpu) const { return _cpus[cpu].rd + GICR_SGI; }

  Zv::Io_register_block const *_redist;
  Address _redist_phys, _redist_size;
  Unsigned64 _sgi_target[Cpu_number::Max_cpus] = {};
  Cpu_state _cpus[Cpu_number::Max_cpus];
  bool _lpis = false;
  Gic_mem_chunk _lpi_cfg;                // one configuration table for all
  unsigned _id_bits = 0;                 // of the interrupt IDs the tables cover
  Gic_its **_its = nullptr;
  unsigned _nr_its = 0;
  Gic_msi_chip *_msi = nullptr;

  static Gic_v3_chip *_primary;
};
