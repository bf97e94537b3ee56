/*
 * Answers queries about what a server object is, from the Type_info its dispatch passes in.
 * check_request runs first, so that the opcode in the first register is there to read.
 */
#include "meta_protocol.h"

#include <zv/error_codes.h>
#include <zv/meta.h>

namespace Kiv {

long check_request(Zv::Msg_tag tag)
{
  // Each item takes two registers behind the words.
  if (!tag.words() || tag.words() + 2 * tag.items() > Zv::Utcb::Max_words)
    return -ZV_EMSGTOOSHORT;
  return 0;
}

Zv::Msg_tag meta_dispatch(Zv::Type_info const &ti, Zv::Msg_tag tag, Zv::Utcb *u)
{
  if (long e = check_request(tag))
    return error_reply(e);
  switch (u->values[0])
    {
    case Zv::Meta::Op_num_interfaces:
      return Zv::Msg_tag(1, 0, 0, 0);
    case Zv::Meta::Op_interface_info:
      if (tag.words() < 2)
        return error_reply(-ZV_EMSGTOOSHORT);
      // One interface is reported above, so index 0 is the only valid one.
      if (u->values[1] != 0)
        return error_reply(-ZV_ERANGE);
      return Zv::Meta::interface_info(u, ti.name(), ti.protocol);
    case Zv::Meta::Op_supports:
      if (tag.words() < 2)
        return error_reply(-ZV_EMSGTOOSHORT);
      return Zv::Msg_tag(ti.supports_protocol(int32_t(u->values[1])) ? 1 : 0, 0, 0, 0);
    default:
      return error_reply(-ZV_ENOSYS);
    }
}

}
