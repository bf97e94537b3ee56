// Busy waiting for a rough number of milliseconds, calibrated once against
// the kernel info page's clock.
#pragma once

namespace Delay {

unsigned measure();
void calibrate();
void delay(unsigned ticks);
unsigned loop_count();

}
