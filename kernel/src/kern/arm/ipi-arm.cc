// IPIs are the GIC's software-generated interrupts, SGI n for message n.

#include "gic.h"
#include "ipi.h"

void Ipi::send(unsigned cpu, Message m) { Gic::kernel_gic()->send_ipi(cpu, m); }
