// The record of an interface that the meta protocol answers from: its
// run-time type (whose mangled name is the interface's name), its base
// interfaces and its protocol.
#pragma once

#include <typeinfo>

namespace Zv {

struct Type_info
{
  std::type_info const *type;
  Type_info const *const *bases;
  unsigned base_count;
  long protocol;                        // 0 for the kernel-object base

  char const *name() const { return type ? type->name() : nullptr; }

  // Protocol 0 never matches; the bases are searched depth first.
  bool supports_protocol(long p) const
  {
    if (!p)
      return false;
    if (p == protocol)
      return true;
    for (unsigned i = 0; i < base_count; ++i)
      if (bases[i]->supports_protocol(p))
        return true;
    return false;
  }
};

// The interfaces themselves; only their types are used.
struct Kobject {};
struct Icu {};
struct Irq_eoi {};
struct Vcon {};

}

namespace Orvu {

struct Namespace {};
struct Parent {};

}
