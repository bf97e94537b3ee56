// Writes into the kernel's own code: the switches of log points and the
// branches that the debugger moves. The next fetch of the changed bytes,
// on any CPU, sees the new code.
#pragma once

#include "types.h"

namespace Code_patch {

void write_byte(Unsigned8 *at, Unsigned8 v);
// One aligned store: another CPU fetches the old word or the new one.
void write_word(Unsigned32 *at, Unsigned32 v);

}
