#include "gic.h"

#include "kassert.h"

constinit Gic *Gic::_kernel_gic = nullptr;

// Proc comes with spin_lock.h, which unit tests resolve to their fake.
void Gic::record_cpu(unsigned cpu)
{
  assert(cpu < Cpu_rows);
  _affinity[cpu] = Proc::cpu_affinity();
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
