// Unit tests: the debugger commands that the kernel hands to its debugger,
// recorded.
#pragma once

#include <string>
#include <vector>

namespace Jdb_fake {

inline std::vector<std::string> commands;

}
