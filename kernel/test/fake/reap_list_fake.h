// Unit tests: the grace period of a reap-list drain passes at once; tests
// count the periods and may run a hook inside one.
#pragma once

namespace Reap_list_fake {

inline unsigned grace_periods;
inline void (*on_grace_period)() = nullptr;

}
