/*
 * Describes itself over the meta protocol as a plain kernel object and refuses other protocols
 * with an error, through one shared instance built on first use.
 */
#include "null_handler.h"

#include <zv/error_codes.h>
#include <zv/protocols.h>

#include "meta_protocol.h"
#include "type_info.h"

namespace Kiv {

namespace {

constinit Zv::Type_info const kobject_type{&typeid(Zv::Kobject), nullptr, 0, 0};

}

Zv::Msg_tag Null_handler::dispatch(Zv::Msg_tag tag, uint32_t, Zv::Utcb *u)
{
  if (tag.label() == ZV_PROTO_META)
    return meta_dispatch(kobject_type, tag, u);
  return error_reply(-ZV_EBADPROTO);
}

Null_handler &null_handler()
{
  static Null_handler h;
  return h;
}

}
