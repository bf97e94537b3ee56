// The root pager's door to the kernel: every invocation goes through this
// interface, so that request handling runs against a fake in unit tests.
#pragma once

#include <stdint.h>

#include <zv/invoke.h>
#include <zv/msg_tag.h>
#include <zv/utcb.h>

class Ipc_layer
{
public:
  // The calling thread's UTCB.
  virtual Zv::Utcb *utcb() = 0;
  // One system call: selector with its operation bits, tag, timeout pair
  // and label; answers the result tag and the received label.
  virtual Zv::Ipc_result invoke(uint32_t selector, Zv::Msg_tag tag, uint32_t timeouts,
                                uint32_t label = 0) = 0;

protected:
  ~Ipc_layer() = default;
};
