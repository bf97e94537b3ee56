// The type information the meta protocol answers from: an interface with
// its protocol, its name and its base interfaces.
#pragma once

struct Type_info
{
  char const *name;                     // as the platform ABI mangles it
  Type_info const *const *bases;
  unsigned base_count;
  long protocol;                        // 0: the kernel-object base

  // Protocol 0 never matches.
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

// The root pager's one interface: the root-pager protocol, based on the
// factory protocol, based on the kernel object.
extern Type_info const tessel0_type_info;
