// Requests of the kernel test client to the kernel's objects: factory,
// task and thread protocols as the client's cases need them, and threads
// started in a task of the client's choice.
#pragma once

#include <stdint.h>

#include <zv/cap_selector.h>
#include <zv/fpage.h>
#include <zv/invoke.h>
#include <zv/ipc_error.h>
#include <zv/ipc_timeout.h>
#include <zv/protocols.h>

namespace Ktest {

inline Zv::Utcb *u() { return Zv::utcb(); }

// A result as one number: the reply label, or -2000 minus the error word
// when the IPC failed (-2004: not existent, send phase).
inline long result(Zv::Ipc_result r)
{ return r.tag.has_error() ? -2000 - long(u()->error & 0x1f) : r.tag.label(); }

inline uint32_t sel(uint32_t slot) { return slot << ZV_CAP_SHIFT; }
// An object flexpage of one slot with rights, as items carry it.
inline uint32_t obj_fp(uint32_t slot, unsigned rights = ZV_CAP_FPAGE_RWS)
{ return Zv_fpage::obj(slot, 0, rights).raw(); }

// Both timeouts zero: a call that fails at once when nobody answers.
enum : uint32_t { Zero_timeouts = 0x04000400 };

// A factory request of words MR0..; the new capability goes to slot.
inline long create(uint32_t factory, uint32_t slot, Zv::Msg_tag tag,
                   uint32_t timeouts = Zv::Timeouts_never)
{
  u()->buf_desc = 0;
  u()->buffers[0] = sel(slot) | ZV_RCV_ITEM_SINGLE_CAP;
  return result(Zv::call(factory, tag, timeouts));
}

inline long create_thread(uint32_t slot, uint32_t factory = ZV_BASE_FACTORY_CAP)
{
  u()->values[0] = uint32_t(ZV_PROTO_THREAD);
  return create(factory, slot, Zv::Msg_tag(ZV_PROTO_FACTORY, 1, 0, 0));
}

// An unbound gate, or one bound to the thread in slot thread with label.
inline long create_gate(uint32_t slot, uint32_t thread = 0, uint32_t label = 0,
                        uint32_t factory = ZV_BASE_FACTORY_CAP)
{
  u()->values[0] = 0;
  if (!thread)
    return create(factory, slot, Zv::Msg_tag(ZV_PROTO_FACTORY, 1, 0, 0));
  u()->values[1] = 0x40001;
  u()->values[2] = label;
  u()->values[3] = ZV_ITEM_MAP;
  u()->values[4] = obj_fp(thread);
  return create(factory, slot, Zv::Msg_tag(ZV_PROTO_FACTORY, 3, 1, 0));
}

// A task whose UTCB area is the memory flexpage utcb_area (0: none).
inline long create_task(uint32_t slot, uint32_t utcb_area, uint32_t factory = ZV_BASE_FACTORY_CAP)
{
  u()->values[0] = uint32_t(ZV_PROTO_TASK);
  u()->values[1] = 0x40003;
  u()->values[2] = utcb_area;
  return create(factory, slot, Zv::Msg_tag(ZV_PROTO_FACTORY, 3, 0, 0));
}

inline long create_factory(uint32_t slot, uint32_t limit, uint32_t factory = ZV_BASE_FACTORY_CAP,
                           uint32_t timeouts = Zv::Timeouts_never)
{
  u()->values[0] = uint32_t(ZV_PROTO_FACTORY);
  u()->values[1] = 0x40001;
  u()->values[2] = limit;
  return create(factory, slot, Zv::Msg_tag(ZV_PROTO_FACTORY, 3, 0, 0), timeouts);
}

inline long create_semaphore(uint32_t slot, uint32_t factory = ZV_BASE_FACTORY_CAP)
{
  u()->values[0] = uint32_t(ZV_PROTO_SEMAPHORE);
  return create(factory, slot, Zv::Msg_tag(ZV_PROTO_FACTORY, 1, 0, 0));
}

// Thread control: pager and exception handler (selectors in the thread's
// task), bound to the task in slot task with its UTCB at utcb.
inline long control_bind(uint32_t thread, uint32_t task, uint32_t utcb,
                         uint32_t pager = ZV_BASE_PAGER_CAP, uint32_t exc = ZV_BASE_PAGER_CAP)
{
  u()->values[0] = 0x1210000;
  u()->values[1] = pager;
  u()->values[2] = exc;
  u()->values[5] = utcb;
  u()->values[6] = ZV_ITEM_MAP;
  u()->values[7] = obj_fp(task);
  return result(Zv::call(sel(thread), Zv::Msg_tag(ZV_PROTO_THREAD, 6, 1, 0)));
}

inline long set_exc_handler(uint32_t thread_sel, uint32_t handler)
{
  u()->values[0] = 0x1000000;
  u()->values[2] = handler;
  return result(Zv::call(thread_sel, Zv::Msg_tag(ZV_PROTO_THREAD, 6, 0, 0)));
}

inline long ex_regs(uint32_t thread_sel, uint32_t flags, uint32_t ip, uint32_t sp)
{
  u()->values[0] = 1 | flags;
  u()->values[1] = ip;
  u()->values[2] = sp;
  return result(Zv::call(thread_sel, Zv::Msg_tag(ZV_PROTO_THREAD, 3, 0, 0)));
}

// The scheduler places the thread on the first CPU of the set that is
// online (CPUs 0-15 by default, and the current one comes first) at
// priority prio.
inline long run_thread(uint32_t thread, unsigned prio = 1, uint32_t cpus = 0xffff)
{
  u()->values[0] = 1;
  u()->values[1] = 0;
  u()->values[2] = cpus;
  u()->values[3] = prio;
  u()->values[4] = 0;
  u()->values[5] = ZV_ITEM_MAP;
  u()->values[6] = obj_fp(thread);
  return result(Zv::call(ZV_BASE_SCHEDULER_CAP, Zv::Msg_tag(ZV_PROTO_SCHEDULER, 5, 1, 0)));
}

// A relative timeout word for us microseconds.
inline uint32_t timeout_us(uint32_t us)
{
  uint32_t e = 0;
  while ((us >> e) >= 1024)
    ++e;
  return (e << 10) | (us >> e);
}

inline void sleep_us(uint32_t us) { Zv::receive(ZV_BASE_THREAD_CAP, timeout_us(us)); }

// The thread in slot runs on CPU cpu only, at priority prio.
inline bool run_on(uint32_t slot, unsigned cpu, unsigned prio = 1)
{
  u()->values[0] = 1;
  u()->values[1] = 0;
  u()->values[2] = 1u << cpu;
  u()->values[3] = prio;
  u()->values[4] = 10000;
  u()->values[5] = ZV_ITEM_MAP;
  u()->values[6] = obj_fp(slot);
  return result(Zv::call(ZV_BASE_SCHEDULER_CAP, Zv::Msg_tag(ZV_PROTO_SCHEDULER, 5, 1, 0))) == 0;
}

// A new thread of this task with the n-th UTCB behind the caller's,
// running entry on its stack on CPU cpu.
inline bool start_on(uint32_t slot, unsigned n, void (*entry)(), uint32_t *stack_top, unsigned cpu,
                     unsigned prio = 1)
{
  uint32_t const utcb = reinterpret_cast<uint32_t>(u()) + n * sizeof(Zv::Utcb);
  return create_thread(slot) == 0 && control_bind(slot, 1, utcb) == 0
         && ex_regs(sel(slot), 0, reinterpret_cast<uint32_t>(entry),
                    reinterpret_cast<uint32_t>(stack_top)) == 0
         && run_on(slot, cpu, prio);
}

// A new thread of the task in slot task, running entry on its stack.
inline bool start_thread(uint32_t thread, uint32_t task, uint32_t utcb, void (*entry)(),
                         uint32_t *stack_top, uint32_t pager = ZV_BASE_PAGER_CAP)
{
  return create_thread(thread) == 0
         && control_bind(thread, task, utcb, pager) == 0
         && ex_regs(sel(thread), 0, reinterpret_cast<uint32_t>(entry),
                    reinterpret_cast<uint32_t>(stack_top)) == 0
         && run_thread(thread) == 0;
}

// Task map: fp of the task in slot src into the task dst at send_base.
inline long task_map(uint32_t dst_sel, uint32_t src, uint32_t send_base, uint32_t fp)
{
  u()->values[0] = 0;
  u()->values[1] = send_base;
  u()->values[2] = fp;
  u()->values[3] = ZV_ITEM_MAP;
  u()->values[4] = obj_fp(src);
  return result(Zv::call(dst_sel, Zv::Msg_tag(ZV_PROTO_TASK, 3, 1, 0)));
}

// A capability of this task copied into slot to with the given rights.
inline long copy_cap(uint32_t from, uint32_t to, unsigned rights)
{ return task_map(ZV_BASE_TASK_CAP, 1, sel(to) | ZV_ITEM_MAP, obj_fp(from, rights)); }

enum : uint32_t { Unmap_self = 0x80000000 };   // the named space loses the rights too

inline long task_unmap(uint32_t task_sel, uint32_t mask, uint32_t fp)
{
  u()->values[0] = 1;
  u()->values[1] = mask;
  u()->values[2] = fp;
  return result(Zv::call(task_sel, Zv::Msg_tag(ZV_PROTO_TASK, 3, 0, 0)));
}

// The capability in slot of this task removed, and its object deleted
// when that was its last capability.
inline long drop_cap(uint32_t slot)
{ return task_unmap(ZV_BASE_TASK_CAP, 0xc0000000, obj_fp(slot, ZV_CAP_FPAGE_RWSD)); }

// The same for the 2^order slots from base.
inline long unmap_own(uint32_t base, unsigned order)
{
  return task_unmap(ZV_BASE_TASK_CAP, 0xc0000000,
                    Zv_fpage::obj(base, order, ZV_CAP_FPAGE_RWSD).raw());
}

// Blocks for ms milliseconds.
inline void sleep_ms(uint32_t ms) { sleep_us(ms * 1000); }

// Capability check: 1 when the slot holds a capability (one selector) or
// both name the same object (two).
inline long cap_valid(uint32_t a)
{
  u()->values[0] = 2;
  u()->values[1] = a;
  return result(Zv::call(ZV_BASE_TASK_CAP, Zv::Msg_tag(ZV_PROTO_TASK, 2, 0, 0)));
}

// The CPU mask of the scheduler object's info once the application CPUs
// are up: they start beside the first tasks and may not be yet. The mask
// is read until it has not grown for a second (ten at most); 0 when the
// request fails.
inline uint32_t settled_cpu_mask()
{
  enum : unsigned { Step_us = 10000, Quiet_steps = 100, Max_steps = 1000 };
  using W = Zv::Ipc_timeout_word;
  uint32_t const sleep = W::pair(W::never(), W::relative(Step_us >> 4, 4));
  uint32_t mask = 0;
  for (unsigned step = 0, quiet = 0; step < Max_steps && quiet < Quiet_steps; ++step)
    {
      u()->values[0] = 0;
      u()->values[1] = 0;
      if (Zv::call(ZV_BASE_SCHEDULER_CAP, Zv::Msg_tag(ZV_PROTO_SCHEDULER, 2, 0, 0))
              .tag.has_error())
        return 0;
      quiet = u()->values[0] == mask ? quiet + 1 : 0;
      mask = u()->values[0];
      Zv::receive(ZV_BASE_THREAD_CAP, sleep);
    }
  return mask;
}

inline long cap_same(uint32_t a, uint32_t b)
{
  u()->values[0] = 2;
  u()->values[1] = a;
  u()->values[2] = b;
  return result(Zv::call(ZV_BASE_TASK_CAP, Zv::Msg_tag(ZV_PROTO_TASK, 3, 0, 0)));
}

}
