/*
 * Defines the program's message channels and their printing. A Dbg prints nothing unless on()
 * holds, while an Err_printer prints without such a check, so errors get through whatever is
 * switched off.
 */
#include "dbg.h"

#include <stdarg.h>
#include <stdio.h>

namespace Kiv {

uint32_t debug_mask = 1;

constinit Dbg const info(Dbg::Info, "KIV");
constinit Dbg const warn(Dbg::Warn, "KIV");
constinit Dbg const boot(Dbg::Boot, "KIV");
constinit Dbg const server(Dbg::Server, "KIV");
constinit Dbg const exceptions(Dbg::Exceptions, "KIV");
constinit Dbg const ldr(Dbg::Loader, "KIV", "ldr");
constinit Dbg const ns(Dbg::Ns, "KIV", "ns");
constinit Dbg const fs(Dbg::Fs, "KIV", "fs");
constinit Dbg const rm(Dbg::Warn, "rm");
constinit Err_printer const fatal(Err_printer::Fatal, "KIV");

void Dbg::printf(char const *fmt, ...) const
{
  if (!on())
    return;
  // The level is optional; when it is null the prefix is the component alone.
  if (_level)
    ::printf("%s[%s]: ", _component, _level);
  else
    ::printf("%s: ", _component);
  va_list a;
  va_start(a, fmt);
  vprintf(fmt, a);
  va_end(a);
}

// Leaves out the prefix, so a caller can continue a line that printf began.
void Dbg::cprintf(char const *fmt, ...) const
{
  if (!on())
    return;
  va_list a;
  va_start(a, fmt);
  vprintf(fmt, a);
  va_end(a);
}

void Err_printer::printf(char const *fmt, ...) const
{
  ::printf("%s: %s", _component, _level == Fatal ? "FATAL: " : "ERROR: ");
  va_list a;
  va_start(a, fmt);
  vprintf(fmt, a);
  va_end(a);
}

}
