// The root task's board-test client, started by kiv in the place of the
// per-task runtime. It finds a kiv name space among its named
// capabilities by the meta protocol, checks the answers at kiv's server
// boundary, one line per case, and ends with "KT: done <passed>/<cases>".

#include <stdint.h>
#include <string.h>

#include <zv/cap_selector.h>
#include <zv/error_codes.h>
#include <zv/invoke.h>
#include <zv/ipc_error.h>
#include <zv/ipc_timeout.h>
#include <zv/meta.h>
#include <zv/protocols.h>

#include "board_client.h"
#include "ktest_out.h"

using namespace Ktest;

namespace {

using Zv::Msg_tag;

char const ns_name[] = "N4Orvu9NamespaceE";
uint32_t ns;
unsigned last_words;

Zv::Utcb *u() { return Zv::utcb(); }

long ask(uint32_t cap, Msg_tag tag, uint32_t timeouts = Zv::Timeouts_never)
{ return Kt::ask(cap, tag, timeouts, &last_words); }

long meta(uint32_t cap, uint32_t op, uint32_t arg, unsigned words = 2)
{
  u()->values[0] = op;
  u()->values[1] = arg;
  return ask(cap, Msg_tag(ZV_PROTO_META, words, 0, 0));
}

bool find_name_space()
{
  ns = Kt::find_named(ns_name);
  return ns;
}

bool unknown_label()
{
  u()->values[0] = 0;
  return ask(ns, Msg_tag(0x7777, 1, 0, 0)) == -ZV_EBADPROTO;
}

bool too_short()
{
  return ask(ns, Msg_tag(ZV_PROTO_NAMESPACE, 0, 0, 0)) == -ZV_EMSGTOOSHORT
         && ask(ns, Msg_tag(ZV_PROTO_META, 0, 0, 0)) == -ZV_EMSGTOOSHORT
         && meta(ns, Zv::Meta::Op_interface_info, 0, 1) == -ZV_EMSGTOOSHORT;
}

// An exception message gets no answer: the call's receive phase times
// out, and the next request is answered as usual.
bool exception_unanswered()
{
  uint32_t const t = Zv::Ipc_timeout_word::pair(Zv::Ipc_timeout_word::never(),
                                                Zv::Ipc_timeout_word::relative(781, 7));
  u()->values[0] = 0;
  long const r = ask(ns, Msg_tag(ZV_PROTO_EXCEPTION, 1, 0, 0), t);
  return r == -2000 - long(Zv::Ipc_error::Rcv_timeout)
         && meta(ns, Zv::Meta::Op_num_interfaces, 0, 1) == 1;
}

bool meta_protocol()
{
  bool ok = meta(ns, Zv::Meta::Op_num_interfaces, 0, 1) == 1 && last_words == 0;
  ok = ok && meta(ns, Zv::Meta::Op_interface_info, 0) == 0 && last_words == (18 + 11) / 4
       && u()->values[0] == uint32_t(ZV_PROTO_NAMESPACE) && u()->values[1] == 18
       && !memcmp(&u()->values[2], ns_name, 18);
  ok = ok && meta(ns, Zv::Meta::Op_interface_info, 1) == -ZV_ERANGE;
  ok = ok && meta(ns, Zv::Meta::Op_supports, ZV_PROTO_NAMESPACE) == 1;
  ok = ok && meta(ns, Zv::Meta::Op_supports, 0) == 0;
  ok = ok && meta(ns, Zv::Meta::Op_supports, ZV_PROTO_DATASPACE) == 0;
  return ok && meta(ns, 9, 0) == -ZV_ENOSYS;
}

}

int main(uint32_t)
{
  init_out();
  out << "KT: start\n";
  bool const found = check("find name space", find_name_space());
  unsigned const passed = found + (found && check("unknown label", unknown_label()))
                          + (found && check("too short", too_short()))
                          + (found && check("exception unanswered", exception_unanswered()))
                          + (found && check("meta protocol", meta_protocol()));
  out << "KT: done " << passed << "/5\n";
  for (;;)
    Zv::receive(uint32_t(ZV_INVALID_CAP));
}
