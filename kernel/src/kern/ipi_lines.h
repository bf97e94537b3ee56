// Each CPU's four inter-processor interrupt lines and their handlers.
#pragma once

namespace Ipi_lines {

// On the CPU itself, once its interrupt controller is set up.
void setup(unsigned cpu);

}
