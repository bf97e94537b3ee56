// The meta protocol (label -21), which every server answers: MR0 = 0 the
// number of interfaces (label 1), 1 the information on interface MR1
// (only 0: its protocol, the length of its name with the terminating
// zero, the name), 2 whether protocol MR1 is supported (label 1 or 0).
#pragma once

#include <stdint.h>

#include <zv/msg_tag.h>
#include <zv/utcb.h>

namespace Zv { namespace Meta {

enum : uint32_t
{
  Op_num_interfaces = 0,
  Op_interface_info = 1,
  Op_supports = 2,
  Max_name = 244,                 // with its terminating zero
};

// Whether an interface record (with protocol, bases and base_count) or
// one of its bases, searched depth first, speaks the protocol; protocol 0
// never matches.
template<typename R>
constexpr bool supports_protocol(R const &r, long p)
{
  if (!p)
    return false;
  if (p == r.protocol)
    return true;
  for (unsigned i = 0; i < r.base_count; ++i)
    if (supports_protocol(*r.bases[i], p))
      return true;
  return false;
}

// The reply to interface information: protocol, length and the name (cut
// to fit), zeros up to the last word sent, so that nothing stale goes out.
inline Msg_tag interface_info(Utcb *u, char const *name, long protocol)
{
  unsigned n = 0;
  while (name && n < Max_name - 1 && name[n])
    ++n;
  unsigned const words = (n + 1 + 11) / 4;
  u->values[0] = uint32_t(protocol);
  u->values[1] = n + 1;
  char *d = reinterpret_cast<char *>(&u->values[2]);
  for (unsigned i = 0; i < (words - 2) * 4; ++i)
    d[i] = i < n ? name[i] : 0;
  return Msg_tag(0, words, 0, 0);
}

}}
