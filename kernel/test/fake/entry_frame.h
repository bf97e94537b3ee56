// Unit tests reach the trap frame's header of the ARM layer.
#include "../../src/kern/arm/entry_frame.h"
