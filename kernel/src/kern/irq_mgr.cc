/*
 * Resolves a global interrupt number to a chip and pin and forwards to that chip; without a chip,
 * set_cpu does nothing and the attach calls return false.
 */
#include "irq_mgr.h"

#include "irq_chip.h"

constinit Irq_mgr *Irq_mgr::mgr = nullptr;

void Irq_mgr::set_cpu(Mword irq, unsigned cpu)
{
  Chip_pin cp = chip_pin(irq);
  if (cp.chip)
    cp.chip->set_cpu(cp.pin, cpu);
}

bool Irq_mgr::alloc(Irq_line *line, Mword irq, bool init)
{
  Chip_pin cp = chip_pin(irq);
  return cp.chip && cp.chip->attach(line, cp.pin, init);
}

bool Irq_mgr::alloc_percpu(unsigned cpu, Irq_line *line, Mword irq, bool init)
{
  Chip_pin cp = chip_pin(irq);
  return cp.chip && cp.chip->attach_percpu(cpu, line, cp.pin, init);
}
