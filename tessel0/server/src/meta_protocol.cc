/*
 * Answers questions about the root pager's interface: how many there are, its name and protocol,
 * and whether a given protocol is supported. The opcode arrives in the first message register.
 * Interface data goes back in the same registers, while the count and the yes or no travel in the
 * reply label; support is looked up through the chain of base types.
 */
#include "meta_protocol.h"

#include <string.h>

#include <zv/error_codes.h>
#include <zv/protocols.h>

#include "tessel0_server.h"

namespace {

Type_info const kobject_type{"N2Zv7KobjectE", nullptr, 0, 0};
Type_info const *const factory_bases[] = {&kobject_type};
Type_info const factory_type{"N2Zv7FactoryE", factory_bases, 1, ZV_PROTO_FACTORY};
Type_info const *const tessel0_bases[] = {&factory_type};

enum : unsigned
{
  Op_num_interfaces = 0,
  Op_interface_info = 1,
  Op_supports = 2,
  Max_name = 244,                 // with its terminating zero
};

}

Type_info const tessel0_type_info{"N2Zv7Tessel0E", tessel0_bases, 1, ZV_PROTO_TESSEL};

Zv::Msg_tag Tessel0_server::meta_protocol(Zv::Msg_tag tag)
{
  // Each item takes two words besides the plain ones, and the sum must fit the message registers.
  if (!tag.words() || tag.words() + 2 * tag.items() > Zv::Utcb::Max_words)
    return error_reply(ZV_EMSGTOOSHORT);

  Zv::Utcb *u = _ipc->utcb();
  switch (u->values[0])
    {
    case Op_num_interfaces:
      return Zv::Msg_tag(1, 0, 0, 0);
    case Op_interface_info:
      {
        if (tag.words() < 2)
          return error_reply(ZV_EMSGTOOSHORT);
        if (u->values[1] != 0)
          return error_reply(ZV_ERANGE);
        unsigned const len = strnlen(tessel0_type_info.name, Max_name - 1) + 1;
        // Protocol, length and the name rounded up to words: 14 bytes with the zero give (14 + 11)
        // / 4 = 6, two words and four of text.
        unsigned const words = (len + 11) / 4;
        u->values[0] = uint32_t(tessel0_type_info.protocol);
        u->values[1] = len;
        // The name and zeros up to the last word sent: nothing stale.
        memset(&u->values[2], 0, (words - 2) * 4);
        memcpy(&u->values[2], tessel0_type_info.name, len - 1);
        return Zv::Msg_tag(0, words, 0, 0);
      }
    case Op_supports:
      if (tag.words() < 2)
        return error_reply(ZV_EMSGTOOSHORT);
      return Zv::Msg_tag(tessel0_type_info.supports_protocol(int32_t(u->values[1])) ? 1 : 0,
                         0, 0, 0);
    default:
      return error_reply(ZV_ENOSYS);
    }
}
