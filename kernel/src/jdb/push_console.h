// An input-only console whose keys come from a ring the debugger fills:
// registered first in the kernel console, it feeds the debugger's key
// input before any typed key (command strings, replayed commands).
#pragma once

#include "console.h"

class Push_console : public Console
{
public:
  enum { Size = 256 };

  constexpr Push_console() : Console(Inenabled | Outenabled) {}

  // Appends c; dropped when the ring is full (it holds Size - 1).
  void push(char c);
  void clear() { _tail = _head; }

  int write(char const *, size_t len) override { return len; }
  // The oldest key ("_" as carriage return), -1 when none; never waits.
  int getchar(bool blocking = true) override;
  int char_avail() const override { return _head != _tail; }
  Mword get_attributes() const override { return Push | In; }

private:
  char _ring[Size] = {};
  Unsigned8 _head = 0;          // next to write
  Unsigned8 _tail = 0;          // next to read
};
