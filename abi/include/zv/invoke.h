// The user side of an invocation: the registers of the system call and
// the entries of the system-call page. r0 carries the tag (the result tag
// on return), r2 the selector with its operation bits, r3 the timeout
// pair, r4 the label (the received label on return).
#pragma once

#include <stdint.h>

#include <zv/cap_selector.h>
#include <zv/msg_tag.h>
#include <zv/utcb.h>

namespace Zv {

enum : uint32_t
{
  Invoke_entry = 0xfffffff4,
  Mem_op_entry = 0xfffffff0,
  Utcb_entry = 0xfffff000 + 0xf00,
  Timeouts_never = 0,
  Timeouts_reply = 0x04000000,   // send zero, receive never
};

struct Ipc_result
{
  Msg_tag tag;
  uint32_t label;
};

inline Ipc_result invoke(uint32_t selector, Msg_tag tag, uint32_t timeouts = Timeouts_never,
                         uint32_t label = 0)
{
  register uint32_t r0 asm("r0") = tag.raw();
  register uint32_t r2 asm("r2") = selector;
  register uint32_t r3 asm("r3") = timeouts;
  register uint32_t r4 asm("r4") = label;
  register uint32_t ip asm("r12") = Invoke_entry;
  asm volatile("blx r12"
               : "+r"(r0), "+r"(r2), "+r"(r3), "+r"(r4), "+r"(ip)
               :
               : "r1", "lr", "cc", "memory");
  return {Msg_tag(r0), r4};
}

// This thread's UTCB, as the system-call page knows it.
inline Utcb *utcb()
{
  Utcb *u;
  asm volatile("mrc p15, 0, %0, c13, c0, 3" : "=r"(u));
  return u;
}

inline Ipc_result call(uint32_t cap, Msg_tag tag, uint32_t timeouts = Timeouts_never)
{ return invoke(cap | ZV_SYSF_CALL, tag, timeouts); }

inline Ipc_result send(uint32_t cap, Msg_tag tag, uint32_t timeouts = Timeouts_never)
{ return invoke(cap | ZV_SYSF_SEND, tag, timeouts); }

// Any sender; the label says which gate the message came through.
inline Ipc_result wait(uint32_t timeouts = Timeouts_never)
{ return invoke(uint32_t(ZV_INVALID_CAP) | ZV_SYSF_WAIT, Msg_tag(), timeouts); }

// Receive from the invoked partner only.
inline Ipc_result receive(uint32_t cap, uint32_t timeouts = Timeouts_never)
{ return invoke(cap | ZV_SYSF_RECV, Msg_tag(), timeouts); }

inline Ipc_result reply_and_wait(Msg_tag tag, uint32_t timeouts = Timeouts_reply)
{ return invoke(uint32_t(ZV_INVALID_CAP) | ZV_SYSF_REPLY_AND_WAIT, tag, timeouts); }

inline Ipc_result reply(Msg_tag tag, uint32_t timeouts = Timeouts_reply)
{ return invoke(uint32_t(ZV_INVALID_CAP) | ZV_SYSF_REPLY | ZV_SYSF_SEND, tag, timeouts); }

// Cache maintenance over [start, end) of the caller's space: 0, or
// -ZV_EFAULT when the kernel could not reach a page of the range.
inline long mem_op(uint32_t op, uint32_t start, uint32_t end)
{
  register uint32_t r0 asm("r0") = op;
  register uint32_t r1 asm("r1") = start;
  register uint32_t r2 asm("r2") = end;
  register uint32_t ip asm("r12") = Mem_op_entry;
  asm volatile("blx r12" : "+r"(r0), "+r"(r1), "+r"(r2), "+r"(ip) : : "r3", "lr", "cc", "memory");
  return long(r0);
}

}
