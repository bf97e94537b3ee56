/*
 * Busy-waits by repeating one clock-reading step; calibrate() must count the steps per clock
 * change first, as delay() returns at once while count is 0.
 */
#include "delay.h"

#include "kip.h"
#include "proc.h"

namespace {

unsigned count;

// One iteration costs what it costs during calibration.
inline Unsigned64 step()
{
  Unsigned64 c = Kip::k()->clock_us();
  Proc::pause();
  return c;
}

}

unsigned Delay::measure()
{
  // Waits for a clock change first, so that the count covers a full tick.
  Unsigned64 start = Kip::k()->clock_us();
  while (step() == start)
    ;
  Unsigned64 tick = Kip::k()->clock_us();
  unsigned n = 0;
  while (step() == tick)
    ++n;
  return n;
}

void Delay::calibrate()
{
  // An interruption lowers a count, hence the larger of two.
  count = measure();
  unsigned second = measure();
  if (second > count)
    count = second;
}

void Delay::delay(unsigned ticks)
{
  for (; ticks; --ticks)
    for (unsigned i = 0; i < count; ++i)
      step();
}

unsigned Delay::loop_count() { return count; }
