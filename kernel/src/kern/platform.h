// Machine-wide control through the firmware.
#pragma once

namespace Platform {

[[noreturn]] void reset();
// Returns only when the firmware did not switch the machine off.
void power_off();

}
