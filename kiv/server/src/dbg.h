// The root task's debug and error printers. A debug printer prints when
// its mask shares a bit with debug_mask; its lines begin with the
// component, and the level text in brackets when it has one.
#pragma once

#include <stdint.h>

namespace Kiv {

extern uint32_t debug_mask;

class Dbg
{
public:
  enum : uint32_t
  {
    Info = 0x1, Warn = 0x2, Boot = 0x4, Server = 0x10, Exceptions = 0x20,
    Loader = 0x80, Fs = 0x200, Ns = 0x400,
  };

  constexpr Dbg(uint32_t mask, char const *component, char const *level = nullptr)
  : _mask(mask), _component(component), _level(level)
  {}

  bool on() const { return _mask & debug_mask; }
  // Header and text.
  void printf(char const *fmt, ...) const __attribute__((format(printf, 2, 3)));
  // The text alone: the continuation of a line.
  void cprintf(char const *fmt, ...) const __attribute__((format(printf, 2, 3)));

private:
  uint32_t _mask;
  char const *_component;
  char const *_level;
};

// Prints always: "<component>: ERROR: " or "<component>: FATAL: ", then
// the text.
class Err_printer
{
public:
  enum Level { Error = 0, Fatal = 1 };

  constexpr Err_printer(Level l, char const *component) : _level(l), _component(component) {}
  void printf(char const *fmt, ...) const __attribute__((format(printf, 2, 3)));

private:
  Level _level;
  char const *_component;
};

// The root task's own printers.
extern Dbg const info, warn, boot, server, exceptions, ldr, ns, fs;
// The region maps' fault warnings.
extern Dbg const rm;
extern Err_printer const fatal;

}
