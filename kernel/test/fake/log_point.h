// Unit tests: a log point's switch is a byte per event name that tests
// set, in place of the patched instruction of the board.
#pragma once

#include <map>
#include <string>

#include "types.h"

namespace Log_point_fake {

inline std::map<std::string, Unsigned8> types;

inline void set(char const *name, Unsigned8 type) { types[name] = type; }
inline void reset() { types.clear(); }
inline Mword type_of(char const *name)
{
  auto i = types.find(name);
  return i == types.end() ? 0 : i->second;
}

}

#define LOG_POINT_TYPE(name, tag, fmt) Log_point_fake::type_of(name)
#define LOG_POINT_FOLD(v, name, tag, fmt) ((Mword(v) | Log_point_fake::type_of(name)) != 0)
