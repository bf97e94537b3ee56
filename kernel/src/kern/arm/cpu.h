// One processor: its identification and its hypervisor configuration.
#pragma once

#include "per_cpu_data.h"
#include "types.h"

class Cpu
{
public:
  enum : Mword { Sctlr_default = 0x10c5387d };

  // Stage 1 on the boot CPU: HYP mode with interrupts off, caches clean,
  // the core's coherency bits.
  static void early_init();
  static void init(Cpu *cpu, bool resume, bool boot);
  static void init_hyp(Cpu *cpu);
  static void print_infos(Cpu const *cpu);

  static Cpu *boot_cpu() { return _boot_cpu; }
  // The number of the CPU whose MPIDR affinity is phys_id, Max_cpus when
  // none has it yet.
  static unsigned number_of(Mword phys_id);
  // The executing CPU's number from its MPIDR, for paths that cannot
  // trust the current context (kernel faults); the boot CPU's before the
  // CPUs are set up.
  static unsigned executing();
  // One bit per CPU number, set by atomic or.
  static Mword present_mask() { return __atomic_load_n(&_present, __ATOMIC_RELAXED); }
  static Mword online_mask() { return __atomic_load_n(&_online, __ATOMIC_RELAXED); }
  static void mark_present(unsigned n) { __atomic_fetch_or(&_present, 1U << n, __ATOMIC_SEQ_CST); }
  static void mark_online(unsigned n) { __atomic_fetch_or(&_online, 1U << n, __ATOMIC_SEQ_CST); }

  unsigned number;
  Mword phys_id;                 // MPIDR without bits 24-31
  Mword id_pfr[2], id_dfr0, id_afr0, id_mmfr[4];

  static Per_cpu<Cpu> cpus;

private:
  static Cpu *_boot_cpu;
  static Mword _present, _online;
};
