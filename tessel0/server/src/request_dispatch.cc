#include "tessel0_server.h"

#include <zv/error_codes.h>
#include <zv/protocols.h>

Zv::Msg_tag Tessel0_server::dispatch(Zv::Msg_tag tag, uint32_t label)
{
  uint32_t const client = label >> 4;
  switch (tag.label())
    {
    case ZV_PROTO_PAGE_FAULT:
      return page_fault(tag, client);
    case ZV_PROTO_TESSEL:
      return tessel0_protocol(tag, client);
    case ZV_PROTO_IO_PAGE_FAULT:
      return error_reply(ZV_EINVAL);
    case ZV_PROTO_FACTORY:
      return gate_factory(tag);
    case ZV_PROTO_META:
      return meta_protocol(tag);
    default:
      // Exception messages among them: the root pager is no thread's
      // exception handler, so such a message is a client's and must not
      // stop it.
      return error_reply(ZV_EBADPROTO);
    }
}
