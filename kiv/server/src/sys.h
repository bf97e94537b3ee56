// The root task's door to the kernel: every invocation and the UTCB go
// through these two functions, which unit tests replace with a fake.
#pragma once

#include <stdint.h>

#include <zv/invoke.h>
#include <zv/msg_tag.h>
#include <zv/utcb.h>

namespace Kiv {

Zv::Utcb *utcb();
Zv::Ipc_result sys_invoke(uint32_t selector, Zv::Msg_tag tag,
                      uint32_t timeouts = Zv::Timeouts_never, uint32_t label = 0);

// Cache maintenance over [start, end) of the own space.
void mem_op(uint32_t op, uint32_t start, uint32_t end);

inline Zv::Ipc_result sys_call(uint32_t cap, Zv::Msg_tag tag)
{ return sys_invoke(cap | ZV_SYSF_CALL, tag); }

}
