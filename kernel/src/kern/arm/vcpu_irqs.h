// Each CPU's lines of the two interrupts that belong to an extended vCPU's
// guest: the virtual timer and the virtual GIC's maintenance interrupt.
// Taken while the guest runs they become upcalls; any other thread's
// virtual timer (every thread may program it) is masked and dropped.
#pragma once

#include "types.h"

class Irq_line;

namespace Vcpu_irqs {

enum : Mword
{
  Vtimer_irq = 27,                     // PPI 11
  Maintenance_irq = 25,                // PPI 9
  Virq_timer = 1,                      // their numbers in an upcall
  Virq_maintenance = 0,
};

// On the CPU itself, once its interrupt controller is set up.
void setup(unsigned cpu);

// The hit handlers.
void vtimer_hit(Irq_line *line, Mword);
void maintenance_hit(Irq_line *line, Mword);

}
