// The kernel test programs' pager, in the root pager's slot: the kernel
// maps its own faults 1:1; it serves the client's page faults from that
// identity space and answers the test protocol.

#include <stdint.h>

#include <zv/fpage.h>
#include <zv/error_codes.h>
#include <zv/invoke.h>
#include <zv/protocols.h>

#include "ktest_out.h"
#include "ktest_proto.h"

using namespace Ktest;

namespace {

enum : uint32_t { Ram_start = 0x40000000, Attr_cached = 0x30, Attr_uncached = 0x10 };

uint32_t kip_addr;
uint32_t refused_page = ~0U;
uint32_t exceptions;
uint32_t last_exc_pfa, last_exc_tag;

// A reply with one map item: [addr, addr + 2^order) mapped 1:1.
Zv::Msg_tag map_reply(Zv::Utcb *u, uint32_t addr, unsigned order)
{
  uint32_t const base = addr & ~((1U << order) - 1);
  uint32_t const attr = base < Ram_start ? Attr_uncached : Attr_cached;
  u->values[0] = base | attr | ZV_ITEM_MAP;
  u->values[1] = Zv_fpage::mem(base, order, ZV_FPAGE_RWX).raw();
  return Zv::Msg_tag(0, 0, 1, 0);
}

Zv::Msg_tag serve(Zv::Msg_tag tag, uint32_t label)
{
  Zv::Utcb *u = Zv::utcb();
  switch (tag.label())
    {
    case ZV_PROTO_PAGE_FAULT:
      {
        uint32_t const pfa = u->values[0] & ~7U;
        if ((pfa & ~0xfffU) == refused_page)
          return Zv::Msg_tag(-1, 0, 0, 0);
        return map_reply(u, pfa, 12);
      }
    case ZV_PROTO_EXCEPTION:
      // The refusal is over: the thread resumes at the fault, which is
      // served this time.
      ++exceptions;
      last_exc_pfa = u->values[0];
      last_exc_tag = tag.raw();
      refused_page = ~0U;
      out << "KTP: exception from client\n";
      return Zv::Msg_tag(-1, 0, 0, 0);
    case Proto_ping:
      u->values[0] += 1;
      u->values[1] = label;
      return Zv::Msg_tag(0, 2, 0, 0);
    case Proto_map:
      return map_reply(u, u->values[0], u->values[1]);
    case Proto_kip:
      u->values[0] = kip_addr;
      return Zv::Msg_tag(0, 1, 0, 0);
    case Proto_refuse:
      refused_page = u->values[0] & ~0xfffU;
      return Zv::Msg_tag(0, 0, 0, 0);
    case Proto_exc_count:
      u->values[0] = exceptions;
      u->values[1] = last_exc_pfa;
      u->values[2] = last_exc_tag;
      return Zv::Msg_tag(0, 3, 0, 0);
    default:
      return Zv::Msg_tag(-ZV_EBADPROTO, 0, 0, 0);
    }
}

}

int main(uint32_t kip)
{
  kip_addr = kip;
  init_out();
  out << "KTP: start kip " << Hex{kip} << "\n";

  Zv::Ipc_result r = Zv::wait();
  for (;;)
    {
      // The benchmark's partner: nothing but the kernel between two calls.
      while (r.tag.raw() == Zv::Msg_tag(Proto_echo, 0, 0, 0).raw())
        r = Zv::reply_and_wait(Zv::Msg_tag());
      if (r.tag.has_error())
        {
          out << "KTP: receive error " << Hex{Zv::utcb()->error} << "\n";
          r = Zv::wait();
          continue;
        }
      r = Zv::reply_and_wait(serve(r.tag, r.label));
    }
}
