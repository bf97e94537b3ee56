// A fake kernel behind the system-call seam: it records every invocation
// with its message words and answers through a replaceable handler.
#pragma once

#include <stdint.h>

#include <functional>
#include <vector>

#include <zv/msg_tag.h>
#include <zv/utcb.h>

namespace Fake {

struct Call
{
  uint32_t sel;
  Zv::Msg_tag tag;
  std::vector<uint32_t> mr;             // the message words and items
};

// Answers a call; the default replies label 0, no words.
using Handler = std::function<Zv::Msg_tag(Call const &, Zv::Utcb *)>;

extern std::vector<Call> calls;
extern Handler handler;
extern Zv::Utcb utcb;

// Forgets the calls, restores the default handler, clears the UTCB.
void reset();

}
