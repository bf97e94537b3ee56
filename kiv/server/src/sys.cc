/*
 * Forwards the UTCB, invoke and memory-operation calls with unchanged arguments to their
 * counterparts in Zv.
 */
#include "sys.h"

Zv::Utcb *Kiv::utcb() { return Zv::utcb(); }

Zv::Ipc_result Kiv::sys_invoke(uint32_t selector, Zv::Msg_tag tag, uint32_t timeouts,
                           uint32_t label)
{ return Zv::invoke(selector, tag, timeouts, label); }

void Kiv::mem_op(uint32_t op, uint32_t start, uint32_t end) { Zv::mem_op(op, start, end); }
