// The root pager's own thread at the highest priority on every CPU.
#pragma once

#include "ipc_layer.h"

// False (after a message) when the scheduler refused.
bool set_own_priority(Ipc_layer *ipc);
