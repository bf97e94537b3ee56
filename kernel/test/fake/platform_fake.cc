#include "platform.h"

#include "platform_fake.h"

namespace Platform_fake {

unsigned power_offs = 0;

}

// The firmware refused: the caller goes on.
void Platform::power_off() { ++Platform_fake::power_offs; }
