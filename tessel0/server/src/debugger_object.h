// Requests to the kernel's debugger object (capability 0xa000).
#pragma once

#include <zv/cap_selector.h>
#include <stdint.h>

#include "ipc_layer.h"

enum : uint32_t { Debugger_cap = ZV_BASE_DEBUGGER_CAP };

// Names the object of a capability for the debugger; the reply label, or
// -22 for an invalid selector and -1002 for a name too long for one
// message, both without IPC.
long set_object_name(Ipc_layer *ipc, uint32_t cap, char const *name);

// Stops in the debugger with a text; the message registers are kept.
void enter_debugger(Ipc_layer *ipc, char const *text);
