// One entry of the trace buffer: 64 bytes, a common head and a payload of
// seven words whose layout the entry's type gives.
#pragma once

#include "types.h"

struct Tbuf_entry
{
  // Fixed types; 9 and above are the log events of the log-event table.
  enum : Unsigned8
  {
    Free = 0, Pf = 1, Ipc = 2, Ipc_res = 3, Text = 5, Text_regs = 6, Breakpoint = 7,
    Bindata = 8, Dynentries = 9,
    Type_mask = 0x7f, Hidden = 0x80,   // hidden by the viewer's filter
  };
  enum : Unsigned32 { Uncommitted = 1000 };   // added while being filled
  enum : unsigned { Payload_words = 7, Bindata_bytes = 23 };

  Unsigned32 number;
  Mword ip;
  Unsigned64 tsc;
  Mword ctx;
  Unsigned32 pmc1;
  Unsigned32 pmc2;
  Unsigned32 kclock;
  Unsigned8 type;
  Unsigned8 cpu;
  Unsigned8 bindata_head[2];           // binary entries begin here
  Unsigned32 payload[Payload_words];

  unsigned kind() const { return type & Type_mask; }
  bool hidden() const { return type & Hidden; }
  Unsigned32 word(unsigned k) const { return payload[k]; }

  // The payload as the record of one event.
  template<typename T> T *data()
  {
    static_assert(sizeof(T) <= sizeof(payload), "payload of 28 bytes at most");
    return reinterpret_cast<T *>(payload);
  }
  template<typename T> T const *data() const
  { return const_cast<Tbuf_entry *>(this)->data<T>(); }
  // Binary data runs from byte 34 into the payload.
  Unsigned8 *bindata() { return reinterpret_cast<Unsigned8 *>(this) + 34; }
  // The half-word at byte 34, which some events use.
  Unsigned16 aux16() const { return Unsigned16(bindata_head[0] | bindata_head[1] << 8); }
  void set_aux16(Unsigned16 v)
  {
    bindata_head[0] = Unsigned8(v);
    bindata_head[1] = Unsigned8(v >> 8);
  }
};

static_assert(sizeof(Tbuf_entry) == 64, "trace entries are 64 bytes");
static_assert(__builtin_offsetof(Tbuf_entry, ctx) == 16);
static_assert(__builtin_offsetof(Tbuf_entry, kclock) == 28);
static_assert(__builtin_offsetof(Tbuf_entry, type) == 32);
static_assert(__builtin_offsetof(Tbuf_entry, payload) == 36);
