// How the entries of one trace type print, and how the viewer groups
// related entries: one static formatter per kind of event.
#pragma once

#include "types.h"

class String_buffer;
struct Tbuf_entry;

class Trace_formatter
{
public:
  // Roles of group_role and pair_role.
  enum : Unsigned8 { No_group = 0, Ask_partner = 1, Opens = 2, Closes = 255 };

  // The type-specific part of the entry's line.
  virtual void print(String_buffer *buf, Tbuf_entry const *e) const = 0;
  // The entry's role alone: none, opens a group, inner member (its rank,
  // 3-254) or closes it.
  virtual Unsigned8 group_role(Tbuf_entry const *) const { return No_group; }
  // The role of other in e's group: unrelated, ask other's formatter for
  // its partner, or other's member role.
  virtual Unsigned8 pair_role(Tbuf_entry const *, Tbuf_entry const *) const { return No_group; }
  // The number of the entry's partner entry; 0 none.
  virtual Unsigned32 partner(Tbuf_entry const *) const { return 0; }

protected:
  ~Trace_formatter() = default;
};
