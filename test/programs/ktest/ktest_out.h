// Output of the kernel test programs: lines on the board's PL011, which
// the kernel has set up. Board tests read them.
#pragma once

#include <stdint.h>

#include "basic_ostream.h"

namespace Ktest {

enum : uint32_t { Uart_base = 0x09000000 };

// Attaches the stream to the UART (mapped 1:1, or faulted in through the
// pager).
void init_out();
extern Zv::BasicOStream out;

struct Hex { uint32_t v; };
Zv::BasicOStream &operator << (Zv::BasicOStream &s, Hex h);

// One line per case: "KT: <name> ok" or "KT: <name> FAIL <what>".
bool check(char const *name, bool ok, char const *what = "", uint32_t got = 0);

}
