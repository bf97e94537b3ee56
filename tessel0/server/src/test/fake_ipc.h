// A scripted IPC layer for the root pager's unit tests: records every
// invocation with a copy of the UTCB at that moment and answers from a
// queue of results (default: label 0, no error). An invocation that the
// script marks as the end throws Stop, which ends the never-returning
// paths (the server loop, fatal stops) inside a test.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "ipc_layer.h"

struct Fake_ipc : Ipc_layer
{
  struct Stop {};

  struct Call
  {
    uint32_t selector;
    Zv::Msg_tag tag;
    uint32_t timeouts;
    Zv::Utcb utcb;                 // as it was at the invocation
  };

  struct Answer
  {
    Zv::Msg_tag tag;
    uint32_t label = 0;
    bool stop = false;
    std::function<void(Zv::Utcb *)> fill = nullptr;   // writes the received message
  };

  Zv::Utcb *utcb() override { return &u; }
  Zv::Ipc_result invoke(uint32_t selector, Zv::Msg_tag tag, uint32_t timeouts,
                        uint32_t label) override;

  // Text of every log message, in order.
  std::string log() const;
  // Calls with this selector (operation bits included).
  std::vector<Call> calls_to(uint32_t selector) const;

  Zv::Utcb u{};
  std::vector<Call> calls;
  std::deque<Answer> answers;
  // Stops the fatal and sleep loops: the self-invocations.
  bool stop_on_self = true;
};
