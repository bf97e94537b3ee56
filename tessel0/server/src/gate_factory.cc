#include "tessel0_server.h"

#include <zv/cap_selector.h>
#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/map_item.h>
#include <zv/protocols.h>

namespace {

enum : uint32_t
{
  Kind_ipc_gate = 0,
  Arg_one_word = 0x40001,          // argument header: one unsigned word of 4 bytes
};

}

Zv::Msg_tag Tessel0_server::gate_factory(Zv::Msg_tag tag)
{
  if (tag.words() < 1)
    return error_reply(ZV_EMSGTOOSHORT);
  Zv::Utcb *u = _ipc->utcb();
  if (u->values[0] != uint32_t(ZV_PROTO_TESSEL))
    return error_reply(ZV_ENODEV);
  if (_next_gate_slot >= Gate_slot_limit)
    return error_reply(ZV_ENOMEM);

  uint32_t const slot = _next_gate_slot;
  u->values[0] = Kind_ipc_gate;
  u->values[1] = Arg_one_word;
  u->values[2] = (slot >> 12) << 4;           // the client id is the slot's index
  Zv::Map_item::obj(ZV_BASE_THREAD_CAP, ZV_CAP_FPAGE_RWS).put(u, 3);

  // The new gate arrives in the slot; the receive buffer is closed again
  // afterwards, so that no client's capability can land there.
  uint32_t const old_desc = u->buf_desc, old_br0 = u->buffers[0];
  u->buf_desc = 0;
  u->buffers[0] = slot | ZV_RCV_ITEM_SINGLE_CAP;
  Zv::Ipc_result r = _ipc->invoke(uint32_t(ZV_BASE_FACTORY_CAP) | ZV_SYSF_CALL,
                                  Zv::Msg_tag(ZV_PROTO_FACTORY, 3, 1, 0), Zv::Timeouts_never);
  u->buf_desc = old_desc;
  u->buffers[0] = old_br0;

  if (r.tag.has_error())
    return error_reply(ZV_ENOMEM);
  if (r.tag.label() < 0)
    return error_reply(-r.tag.label());

  Zv::Map_item::obj(slot, ZV_CAP_FPAGE_RWS).put(u, 0);
  _next_gate_slot += Gate_slot_step;
  return Zv::Msg_tag(0, 0, 1, 0);
}
