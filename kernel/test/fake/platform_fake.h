// Unit tests: the firmware's machine control, counted instead of done.
#pragma once

namespace Platform_fake {

extern unsigned power_offs;

}
