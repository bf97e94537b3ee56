// Unit tests: VTTBR loads recorded with the memory spaces' other stage-2
// operations instead of done.
#pragma once

#include "mem_space_fake.h"
#include "types.h"

namespace Vttbr {

inline void load(Unsigned64 v) { Mem_space_fake::ops.push_back({"load_vttbr", v}); }

}
