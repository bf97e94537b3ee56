// Output of the kernel test programs: lines through the kernel's virtual
// log onto the console, where board tests read them.
#pragma once

#include <stdint.h>

#include "basic_ostream.h"

namespace Ktest {

// The board's PL011, for programs that drive it themselves.
enum : uint32_t { Uart_base = 0x09000000 };

// Attaches the stream to the virtual log (the program's slot 5).
void init_out();

// One write of the virtual log, of at most Max_log_write bytes; the
// message registers stay as they were.
enum : unsigned { Max_log_write = 244 };
void log_write(char const *text, unsigned n);
extern Zv::BasicOStream out;

struct Hex { uint32_t v; };
Zv::BasicOStream &operator << (Zv::BasicOStream &s, Hex h);

// One line per case: "KT: <name> ok" or "KT: <name> FAIL <what>".
bool check(char const *name, bool ok, char const *what = "", uint32_t got = 0);

}
