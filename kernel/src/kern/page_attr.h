// What a page mapping grants and how the memory behind it is cached, as
// the map code and the memory spaces exchange it, whatever the table
// format.
#pragma once

#include "types.h"

struct Page_attr
{
  // rights
  enum : Unsigned8 { X = 1, W = 2, R = 4, U = 8, Rx = R | X, Rw = R | W, Rwx = R | W | X };
  // memory type
  enum : Unsigned8 { Device = 0, Cached = 0x20, Uncached = 0x40 };

  Unsigned8 rights = 0;
  Unsigned8 type = Device;
  // Non-zero: a changed entry is removed and its translations dropped
  // before the new one is written.
  Unsigned8 flags = 0;

  constexpr bool operator==(Page_attr const &) const = default;
};
