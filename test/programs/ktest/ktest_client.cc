// The kernel test programs' client, in the root task's slot: its pager is
// the gate to the test pager. It runs the cases in order and prints one
// line for each, then "KT: done".

#include <stdint.h>

#include <zv/cap_selector.h>
#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/invoke.h>
#include <zv/ipc_error.h>
#include <zv/protocols.h>

#include "ktest_out.h"
#include "ktest_proto.h"

using namespace Ktest;

namespace {

using Zv::Msg_tag;
using Zv::Ipc_error;

Zv::Utcb *u() { return Zv::utcb(); }

uint32_t error_word() { return u()->error; }

// A failed invocation: the error flag in the tag, the word in the UTCB.
bool failed_with(Zv::Ipc_result r, uint32_t err)
{ return r.tag.has_error() && error_word() == err; }

uint32_t volatile scratch[3 * 1024] __attribute__((aligned(4096)));

bool page_faults_served()
{
  // Three fresh pages of bss, each a fault for the pager.
  for (unsigned i = 0; i < 3; ++i)
    scratch[i * 1024] = i + 1;
  return scratch[0] == 1 && scratch[1024] == 2 && scratch[2048] == 3;
}

bool gate_call()
{
  u()->values[0] = 41;
  Zv::Ipc_result r = Zv::call(ZV_BASE_PAGER_CAP, Msg_tag(Proto_ping, 1, 0, 0));
  // The gate's label 0x40 with the capability's rights W and S.
  return !r.tag.has_error() && r.tag.label() == 0 && r.tag.words() == 2
         && u()->values[0] == 42 && u()->values[1] == 0x43;
}

bool invalid_capability()
{
  Zv::Ipc_result r = Zv::call(0x100 << ZV_CAP_SHIFT, Msg_tag(0, 0, 0, 0));
  return r.tag.raw() == Msg_tag::Error && error_word() == Ipc_error::Snd_not_existent;
}

bool index_beyond_limit()
{
  Zv::Ipc_result r = Zv::call(ZV_CAP_INDEX_LIMIT << ZV_CAP_SHIFT, Msg_tag(0, 0, 0, 0));
  return r.tag.raw() == Msg_tag::Error && error_word() == Ipc_error::Snd_not_existent;
}

bool reply_without_partner()
{
  Zv::Ipc_result r = Zv::reply(Msg_tag(0, 0, 0, 0));
  return r.tag.raw() == Msg_tag::Error && error_word() == Ipc_error::Snd_not_existent;
}

// A closed wait on the thread itself: only the timeout ends it.
bool receive_timeout(uint16_t word)
{
  Zv::Ipc_result r = Zv::receive(ZV_INVALID_CAP, word);
  return failed_with(r, Ipc_error::Rcv_timeout);
}

bool receive_timeout_zero() { return receive_timeout(0x400); }
bool receive_timeout_relative() { return receive_timeout(0x0401); }
bool receive_timeout_ms() { return receive_timeout(1000); }   // mantissa 1000, exponent 0

struct Case
{
  char const *name;
  bool (*run)();
};

Case const cases[] = {
  {"page faults", page_faults_served},
  {"gate call", gate_call},
  {"invalid capability", invalid_capability},
  {"index beyond limit", index_beyond_limit},
  {"reply without partner", reply_without_partner},
  {"receive timeout zero", receive_timeout_zero},
  {"receive timeout relative", receive_timeout_relative},
  {"receive timeout ms", receive_timeout_ms},
};

}

int main(uint32_t)
{
  init_out();
  out << "KT: start\n";
  unsigned passed = 0, total = 0;
  for (Case const &c : cases)
    {
      ++total;
      passed += check(c.name, c.run(), "error word", error_word());
    }
  out << "KT: done " << passed << "/" << total << "\n";
  return 0;
}
