/*
 * Sets up each CPU's generic timer and runs the tick from the hypervisor physical timer. CPU 0
 * must run init first, since it stores the frequency, interval and clock scales the others share.
 * enable then arms the first tick, and next_tick moves the compare value on from there. Slow mode
 * changes the shared interval, which takes effect when a CPU computes its next compare value.
 */
#include "timer.h"

#include <stdio.h>

#include "kassert.h"
#include "panic.h"
#include "timer_regs.h"

constinit Unsigned32 Timer::_freq0 = 0;
constinit Unsigned32 Timer::_interval = 0;
constinit Unsigned32 Timer::_slow_mode = 0;
constinit Timer::Scale Timer::_us = {0, 0};
constinit Timer::Scale Timer::_ns = {0, 0};

void Timer::init(unsigned cpu)
{
  if (((Timer_regs::id_pfr1() >> 16) & 0xf) != 1)
    panic("CPU does not support the ARM generic timer");

  Timer_regs::set_cntv_ctl(0);
  Timer_regs::set_cnthp_ctl(0);

  if (cpu == 0)
    {
      _freq0 = Timer_regs::cntfrq();
      _interval = interval_for(_freq0);
      printf("ARM generic timer: freq=%ld interval=%ld cnt=%lld\n",
             static_cast<long>(_freq0), static_cast<long>(_interval),
             static_cast<long long>(Timer_regs::cntpct()));
      assert(_freq0);
      // At 24 MHz the nanosecond shift is 6, as 10^9 >> 6 is the first value below the frequency;
      // the microsecond shift is 0.
      _ns = scale_for(1000000000, _freq0);
      _us = scale_for(1000000, _freq0);
    }
  else if (Timer_regs::cntfrq() != _freq0)
    {
      puts("Different frequency on AP CPUs");
      Timer_regs::set_cntfrq(_freq0);
    }

  // User mode reads both counters; PL1 the physical one.
  Timer_regs::set_cntkctl(3);
  Timer_regs::set_cnthctl(1);
  // Waits until the counter is seen to move; with a stopped counter init does not return.
  Unsigned64 const c = Timer_regs::cntpct();
  while (Timer_regs::cntpct() == c)
    ;
}

void Timer::enable()
{
  // The compare value comes before the enable, so that an old one cannot raise a tick at once.
  Timer_regs::set_cnthp_cval(Timer_regs::cntpct() + interval());
  Timer_regs::set_cnthp_ctl(1);
}

void Timer::next_tick()
{ Timer_regs::set_cnthp_cval(next_compare(Timer_regs::cnthp_cval(), interval())); }

void Timer::enter_slow_mode()
{
  Unsigned32 expected = 0;
  // Only the caller that turns 0 into 1 scales the interval, 24000 becoming 240000; a second entry
  // changes nothing.
  if (__atomic_compare_exchange_n(&_slow_mode, &expected, 1, false,
                                  __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
    __atomic_store_n(&_interval, _interval * Slow_factor, __ATOMIC_RELAXED);
}

void Timer::leave_slow_mode()
{
  Unsigned32 expected = 1;
  // The first leave restores the normal interval, however many entries came before.
  if (__atomic_compare_exchange_n(&_slow_mode, &expected, 0, false,
                                  __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
    __atomic_store_n(&_interval, _interval / Slow_factor, __ATOMIC_RELAXED);
}

void Timer::kip_scale(Mword words[4])
{
  words[0] = _us.mult;
  words[1] = _us.shift;
  words[2] = _ns.mult;
  words[3] = _ns.shift;
}
