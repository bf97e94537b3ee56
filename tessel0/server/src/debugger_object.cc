/*
 * Builds requests to the debugger in the UTCB of the IPC layer and sends them as calls without a
 * timeout. Naming an object overwrites the message words, whereas entering the debugger saves the
 * first 256 bytes of the UTCB and puts them back.
 */
#include "debugger_object.h"

#include <string.h>

#include <zv/cap_selector.h>
#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/protocols.h>

namespace {

enum : uint32_t
{
  Op_enter = 0x000,
  Op_set_name = 0x100,
  Max_name = 243,
};

}

long set_object_name(Ipc_layer *ipc, uint32_t cap, char const *name)
{
  if (Cap_selector(cap).is_self())
    return -ZV_EINVAL;
  unsigned const len = strnlen(name, Max_name + 1);
  // One word for the operation, then the name with its zero, rounded up: 3 characters make 2
  // words, 4 make 3. The map item needs two more.
  unsigned const words = 1 + (len + 1 + 3) / 4;
  if (len > Max_name || words + 2 > Zv::Utcb::Max_words)
    return -ZV_EMSGTOOLONG;

  Zv::Utcb *u = ipc->utcb();
  u->values[0] = Op_set_name;
  // Must come before the copy, or it would erase the name's tail.
  u->values[words - 1] = 0;               // the name's last word ends in zeros
  memcpy(&u->values[1], name, len);
  reinterpret_cast<char *>(&u->values[1])[len] = 0;
  u->values[words] = ZV_ITEM_MAP;
  u->values[words + 1] = (cap & ZV_FPAGE_ADDR_MASK) | 0x37;
  Zv::Ipc_result r = ipc->invoke(uint32_t(Debugger_cap) | ZV_SYSF_CALL,
                                 Zv::Msg_tag(ZV_PROTO_DEBUGGER, words, 1, 0),
                                 Zv::Timeouts_never);
  return r.tag.has_error() ? -ZV_EIO : r.tag.label();
}

void enter_debugger(Ipc_layer *ipc, char const *text)
{
  Zv::Utcb *u = ipc->utcb();
  uint32_t saved[64];
  memcpy(saved, static_cast<void *>(u), sizeof(saved));

  unsigned const len = strlen(text);
  u->values[0] = Op_enter;
  u->values[1] = len;
  u->values[2] = u->values[3] = 0;
  memcpy(&u->values[2], text, len < 8 ? len : 8);
  ipc->invoke(uint32_t(Debugger_cap) | ZV_SYSF_CALL, Zv::Msg_tag(ZV_PROTO_DEBUGGER, 4, 0, 0),
              Zv::Timeouts_never);

  memcpy(static_cast<void *>(u), saved, sizeof(saved));
}
