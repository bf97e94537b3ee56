// The record of an interface that the meta protocol answers from: its
// run-time type (whose mangled name is the interface's name), its base
// interfaces and its protocol.
#pragma once

#include <typeinfo>

#include <zv/meta.h>

namespace Zv {

struct Type_info
{
  std::type_info const *type;
  Type_info const *const *bases;
  unsigned base_count;
  long protocol;                        // 0 for the kernel-object base

  char const *name() const { return type ? type->name() : nullptr; }

  bool supports_protocol(long p) const { return Meta::supports_protocol(*this, p); }
};

// The interfaces themselves; only their types are used.
struct Kobject {};
struct Icu {};
struct Irq_eoi {};
struct Vcon {};
struct Factory {};
struct Scheduler {};

}

namespace Orvu {

struct Namespace {};
struct Parent {};
struct Dataspace {};
struct Debug_obj {};
template<typename T> struct Debug_obj_t {};
struct Rm {};
struct Dma_space {};
namespace Video { struct Goos {}; }

}
