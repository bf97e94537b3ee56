// Unit tests: the stage-2 registers of memory spaces recorded instead of
// written, so that tests can check which VMIDs were flushed and loaded.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "types.h"

namespace Mem_space_fake {

struct Op
{
  std::string what;                   // "flush_vmid", "flush_guests", "load_vttbr"
  Unsigned64 vttbr;                   // 0 for flush_guests
  bool operator==(Op const &) const = default;
};
inline std::vector<Op> ops;
// Runs at every recorded TLB invalidation, e.g. to look at an entry then.
inline std::function<void()> on_flush;
inline Mword online_cpus = 1;

inline void reset()
{
  ops.clear();
  on_flush = nullptr;
  online_cpus = 1;
}

}
