// Machine-wide control through the firmware.
#pragma once

namespace Platform {

[[noreturn]] void reset();

}
