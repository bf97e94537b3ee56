// The scheduling tick: one interrupt line for the timer interrupt of every
// CPU (the pin is banked per CPU in the interrupt controller).
#pragma once

#include "irq_line.h"
#include "types.h"

class Timer_tick : public Irq_line_simple
{
public:
  // Builds the tick (on CPU 0) and attaches it to cpu's timer interrupt,
  // level triggered. Runs on cpu.
  static void setup(unsigned cpu);
  // Unmasks the tick for cpu and arms the timer; disable masks it and
  // leaves the timer running. Both run on cpu.
  static void enable(unsigned cpu);
  static void disable(unsigned cpu);

  static Timer_tick *instance();
  static bool constructed() { return _constructed; }

  // The hit handler, interrupts off.
  static void handle(Irq_line *line, Mword arg);
  // What a tick does after the clock: charge the current context, the RCU
  // step, expired timeouts, and a schedule when one of them asks for it
  // (also the step of the timer IPI).
  static void account_and_schedule();

private:
  constexpr Timer_tick() : Irq_line_simple(handle) {}

  // With the escape option or the polling serial escape: keys typed on
  // the console go to the key ring, a lone ESC into the debugger.
  static void poll_console();

  static Timer_tick _tick;
  static bool _constructed;
};
