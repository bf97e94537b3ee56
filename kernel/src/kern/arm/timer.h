// The ARM generic timer as the scheduling clock: each CPU's hypervisor
// physical timer (CNTHP) raises PPI 26 once per millisecond.
#pragma once

#include "types.h"

class Timer
{
public:
  enum : Mword { Irq = 26 };
  enum : Unsigned32 { Tick_us = 1000, Slow_factor = 10 };

  // time = (count * mult) >> (32 - shift)
  struct Scale
  {
    Unsigned32 mult;
    Unsigned32 shift;
    bool operator==(Scale const &) const = default;
  };

  static constexpr Mword irq() { return Irq; }

  // Counter ticks per scheduling tick of a counter of freq Hz.
  static constexpr Unsigned32 interval_for(Unsigned32 freq)
  { return Unsigned64(freq) * Tick_us / 1000000; }

  // The scaling pair for units_per_s units per second (10^6, 10^9).
  static constexpr Scale scale_for(Unsigned64 units_per_s, Unsigned32 freq)
  {
    Unsigned32 shift = 0;
    if (units_per_s >= freq)
      do
        ++shift;
      while ((units_per_s >> shift) >= freq);
    return Scale{Unsigned32((units_per_s << (32 - shift)) / freq), shift};
  }

  // The next compare value: one interval after the previous one, so that
  // ticks do not drift with the handler's latency.
  static constexpr Unsigned64 next_compare(Unsigned64 cval, Unsigned32 interval)
  { return cval + interval; }

  // The calling CPU's timer; cpu 0 takes the frequency that all others get.
  static void init(unsigned cpu);
  // Arms the next tick one interval from now.
  static void enable();
  // In the tick: the compare value moves on by one interval.
  static void next_tick();

  // The debugger slows the tick down while it runs; nested entries count once.
  static void enter_slow_mode();
  static void leave_slow_mode();

  static Unsigned32 frequency() { return _freq0; }
  static Unsigned32 interval() { return __atomic_load_n(&_interval, __ATOMIC_RELAXED); }
  static Scale us_scale() { return _us; }
  static Scale ns_scale() { return _ns; }
  // The info page's scaling words: microsecond multiplier and shift, then
  // the nanosecond pair (for Kip::install_clock_code).
  static void kip_scale(Mword words[4]);

private:
  static Unsigned32 _freq0;
  static Unsigned32 _interval;
  static Unsigned32 _slow_mode;
  static Scale _us, _ns;
};
