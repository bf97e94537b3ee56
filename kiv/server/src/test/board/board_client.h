// What kiv's board-test clients share: calls answered as error codes, and
// finding a kiv object among the named capabilities that kiv maps into a
// started program, by the name of its interface.
#pragma once

#include <stdint.h>
#include <string.h>

#include <zv/invoke.h>
#include <zv/meta.h>
#include <zv/protocols.h>

namespace Kt {

enum : uint32_t { First_named = 0x15000, Named_slots = 16 };

// The reply label of a call, -2000 - the error for an IPC failure; the
// reply's word count in *words.
inline long ask(uint32_t cap, Zv::Msg_tag tag, uint32_t timeouts = Zv::Timeouts_never,
                unsigned *words = nullptr)
{
  Zv::Ipc_result const r = Zv::call(cap, tag, timeouts);
  if (words)
    *words = r.tag.words();
  if (r.tag.has_error())
    return -2000 - long(Zv::utcb()->error & 0x1f);
  return r.tag.label();
}

// The first named capability whose interface has the name, or 0.
inline uint32_t find_named(char const *interface)
{
  Zv::Utcb *u = Zv::utcb();
  size_t const len = strlen(interface) + 1;
  for (uint32_t s = First_named; s < First_named + Named_slots * 0x1000; s += 0x1000)
    {
      u->values[0] = Zv::Meta::Op_interface_info;
      u->values[1] = 0;
      if (ask(s, Zv::Msg_tag(ZV_PROTO_META, 2, 0, 0)) == 0 && u->values[1] == len
          && !memcmp(&u->values[2], interface, len))
        return s;
    }
  return 0;
}

}
