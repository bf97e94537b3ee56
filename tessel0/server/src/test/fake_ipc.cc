/*
 * Plays back scripted answers: invoke() records the call, then throws Stop or returns the next
 * queued answer, while log() and calls_to() search the record.
 */
#include "fake_ipc.h"

#include <cstring>

#include <zv/cap_selector.h>
#include <zv/protocols.h>

Zv::Ipc_result Fake_ipc::invoke(uint32_t selector, Zv::Msg_tag tag, uint32_t timeouts, uint32_t)
{
  // Recorded before a Stop can be thrown and before fill runs, so the copy holds the request, also
  // for the call that ends the test.
  calls.push_back(Call{selector, tag, timeouts, u});
  if (stop_on_self && (selector == (uint32_t(ZV_INVALID_CAP) | ZV_SYSF_CALL)
                       || selector == (uint32_t(ZV_INVALID_CAP) | ZV_SYSF_RECV)))
    throw Stop{};
  if (answers.empty())
    return {Zv::Msg_tag(0, 0, 0, 0), 0};
  Answer a = answers.front();
  answers.pop_front();
  if (a.stop)
    throw Stop{};
  if (a.fill)
    a.fill(&u);
  return {a.tag, a.label};
}

std::string Fake_ipc::log() const
{
  std::string s;
  for (auto const &c : calls)
    if (c.selector == (0x5000 | ZV_SYSF_SEND) && c.tag.label() == ZV_PROTO_LOG)
      s.append(reinterpret_cast<char const *>(&c.utcb.values[2]), c.utcb.values[1]);
  return s;
}

std::vector<Fake_ipc::Call> Fake_ipc::calls_to(uint32_t selector) const
{
  std::vector<Call> v;
  for (auto const &c : calls)
    if (c.selector == selector)
      v.push_back(c);
  return v;
}
