// The key ring: characters typed on the kernel console wait here for the
// virtual log. One producer (the UART's receive interrupt or the scheduling
// tick, interrupts off), one consumer (the virtual log).
#pragma once

#include "types.h"

class Irq_line;

class Vkey
{
public:
  enum Echo : Unsigned8 { Echo_off = 0, Echo_on = 1, Echo_crlf = 2 };
  enum { Size = 256 };

  // slot: where the virtual log keeps its bound line (null when none);
  // its hit handler runs when keys arrive in an empty ring.
  static void set_irq(Irq_line *const *slot) { _irq = slot; }
  static void set_echo(Echo mode) { _echo = mode; }

  // Moves the waiting console characters into the ring; 0 when an ESC alone
  // was typed (the caller enters the debugger), else 1.
  static int check();
  // The oldest key, -1 when none.
  static int get();
  // Drops the oldest key.
  static void clear();

private:
  static void add(Unsigned8 b, bool *hit);

  static Irq_line *const *_irq;
  static Echo _echo;
  static Unsigned32 _wpos, _rpos;
  static char _buffer[Size];
};
