/*
 * Stands in for the system-call layer, with one global UTCB carrying requests in and replies out.
 */
#include "fake_sys.h"

#include <string.h>

#include "sys.h"

namespace Fake {

std::vector<Call> calls;
Handler handler;
Zv::Utcb utcb;

void reset()
{
  calls.clear();
  handler = nullptr;
  memset(&utcb, 0, sizeof(utcb));
}

}

Zv::Utcb *Kiv::utcb() { return &Fake::utcb; }

Zv::Ipc_result Kiv::sys_invoke(uint32_t selector, Zv::Msg_tag tag, uint32_t, uint32_t)
{
  // An item takes two words: 7 words and 1 item record 9.
  unsigned const n = tag.words() + 2 * tag.items();
  Fake::Call c{selector, tag, std::vector<uint32_t>(Fake::utcb.values,
                                                    Fake::utcb.values + (n < 63 ? n : 63))};
  // Copied before the handler runs, which may overwrite the UTCB with its reply.
  Fake::calls.push_back(c);
  Zv::Msg_tag const r = Fake::handler ? Fake::handler(c, &Fake::utcb) : Zv::Msg_tag();
  return {r, 0};
}

void Kiv::mem_op(uint32_t, uint32_t, uint32_t) {}
