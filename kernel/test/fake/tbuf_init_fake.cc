// Unit tests: the trace buffer of the debugger's set-up over memory of the
// test process; the board maps it at its windows.

#include "tbuf.h"

void Tbuf::init()
{
  if (_initialised)
    return;
  _initialised = true;
  static Tbuf_entry ring[Min_entries];
  static Tbuf_status status;
  setup(ring, Min_entries, &status);
}
