// Page faults and exceptions as IPC: the kernel calls the faulting
// thread's pager or exception handler on the thread's behalf with a
// message it builds, and applies the answer.

#include <stdio.h>

#include <zv/fpage.h>
#include <zv/ipc_error.h>
#include <zv/msg_tag.h>
#include <zv/utcb.h>

#include "cpu_lock.h"
#include "exec_trace.h"
#include "kassert.h"
#include "mem_space.h"
#include "obj_space.h"
#include "proc.h"
#include "task.h"
#include "thread.h"

using Zv::Ipc_error;
using Zv::Msg_tag;

namespace {

enum : Mword
{
  Exc_tag = 0xfffb1016,                // label -5, 22 words, F
  Call = 3,
  Rcv_buf_desc = 0x1000000,            // FPU state accepted; all walks at BR0
  Hsr_wnr = 1UL << 6,
  Hsr_data_abort = 1UL << 28,          // clear for an instruction abort
  Hsr_hyp_mode = 1UL << 26,            // taken in HYP mode
};

// The receive buffers of a fault call: the whole space of every kind.
struct Saved_buffers
{
  explicit Saved_buffers(Zv::Utcb *u)
  : u(u), desc(u->buf_desc), br0(u->buffers[0]), br1(u->buffers[1])
  {
    u->buf_desc = Rcv_buf_desc;
    u->buffers[0] = ZV_ITEM_MAP;
    u->buffers[1] = Zv_fpage::Whole_space;
  }
  ~Saved_buffers()
  {
    u->buf_desc = desc;
    u->buffers[0] = br0;
    u->buffers[1] = br1;
  }

  Zv::Utcb *u;
  Mword desc, br0, br1;
};

// A vCPU waits for its pager or exception handler with its interrupts
// off, so that no upcall takes the answer; they come back on afterwards
// if the thread is still a vCPU.
class Vcpu_irqs_off
{
public:
  // st: the thread's state, as the caller read it.
  Vcpu_irqs_off(Thread *t, Mword st) : _t(t)
  {
    if (st & Thread_vcpu_enabled)
      _was_on = __atomic_fetch_and(&t->vcpu()->state, Unsigned16(~Zv::Vcpu_state::F_irqs),
                                   __ATOMIC_RELAXED)
                & Zv::Vcpu_state::F_irqs;
  }
  ~Vcpu_irqs_off()
  {
    if (_was_on && (_t->state() & Thread_vcpu_enabled))
      __atomic_fetch_or(&_t->vcpu()->state, Unsigned16(Zv::Vcpu_state::F_irqs), __ATOMIC_RELAXED);
  }

private:
  Thread *_t;
  bool _was_on = false;
};

Obj_space::Cap lookup_cap(Thread *t, Mword index)
{
  Mem_space *s = t->space();
  if (!s || s == Thread::kernel_space())
    return Obj_space::Cap{nullptr, 0};
  return Task::of(s)->obj_space()->lookup(index);
}

// The call to the pager in slot pager_index of t's task, with the fault
// message in t's UTCB: whether the fault counts as resolved.
[[gnu::always_inline]] inline bool page_fault_call(Thread *t, Mword pager_index, Address pfa,
                                                   Mword error, long label)
{
  Proc::Status const irqs = Proc::cli_save();
  Obj_space::Cap const pager = lookup_cap(t, pager_index);
  if (!pager.obj)
    {
      printf("\n\e[31mKERNEL\e[m: Warning: CPU%u: Pager of %lx is invalid (pfa=%08lx, "
             "errorcode=%08lx) to %lx (pc=%lx)\n",
             current_cpu(), static_cast<unsigned long>(reinterpret_cast<Address>(t)),
             static_cast<unsigned long>(pfa), static_cast<unsigned long>(error),
             static_cast<unsigned long>(pager_index), static_cast<unsigned long>(t->regs()->pc));
      Exec_trace::invalid_pager(pager_index, pfa, error);
      t->kill();
      Proc::sti_restore(irqs);
      return true;
    }

  Zv::Utcb *const u = t->access_utcb();
  Mword const mr0 = u->values[0], mr1 = u->values[1];
  bool resolved;
  {
    Saved_buffers buffers(u);
    u->values[0] = Thread::page_fault_word(pfa, error);
    u->values[1] = t->regs()->pc;

    // An invocation reads the system-call registers r0-r4 only.
    Kernel_entry_frame f;
    f.r[0] = Msg_tag(label, 2, 0, 0).raw();
    f.r[1] = 0;
    f.r[2] = (pager_index << 12) | Call;
    f.r[3] = 0;                        // no timeouts
    f.r[4] = 0;
    pager.obj->invoke(f.r[2], pager.rights, &f, u);
    resolved = Thread::page_fault_resolved(Msg_tag(f.r[0]), u->error, error,
                                           t->state() & Thread_cancel);
  }
  u->values[0] = mr0;
  u->values[1] = mr1;
  Proc::sti_restore(irqs);
  return resolved;
}

}

Mword Thread::page_fault_word(Address pfa, Mword error)
{
  Mword w = pfa & ~Mword(7);
  if (((error >> 2) & 0xf) == 1)
    w |= 1;                            // translation fault
  if (error & Hsr_wnr)
    w |= 2;
  if (!(error & Hsr_data_abort))
    w |= 4;                            // instruction fetch
  return w;
}

bool Thread::page_fault_resolved(Msg_tag reply, Mword ipc_error, Mword error, bool canceled)
{
  if (!reply.has_error())
    return reply.label() >= 0;
  Ipc_error const e(ipc_error);
  if (e.receive_phase() || e.kind() != Ipc_error::Not_existent)
    return true;
  if (error & Hsr_hyp_mode)
    return true;
  return canceled;
}

bool Thread::send_page_fault_ipc(Mword pager_index, Address pfa, Mword error, long label)
{
  Mword const st = state();
  assert(this == current());
  if (!(st & (Thread_alien | Thread_vcpu_enabled)))
    return page_fault_call(this, pager_index, pfa, error, label);
  if (st & Thread_alien)
    return false;
  Vcpu_irqs_off vcpu_irqs(this, st);
  return page_fault_call(this, pager_index, pfa, error, label);
}

bool Thread::send_exception_ipc(Kobject_interface *handler, Kernel_entry_frame *frame,
                                Mword rights)
{
  assert(this == current());
  Vcpu_irqs_off vcpu_irqs(this, state());
  Kernel_entry_frame *const old = _utcb_handler;
  _utcb_handler = frame;

  Kernel_entry_frame f{};
  {
    Saved_buffers buffers(access_utcb());
    f.r[0] = Exc_tag;
    f.r[2] = (exc_handler() << 12) | Call;
    handler->invoke(f.r[2], rights, &f, access_utcb());
  }
  state_del(Thread_exc_in_progress);

  Msg_tag const reply(f.r[0]);
  if (!reply.has_error() && reply.label() == 1)
    state_add(Thread_dealien);
  _utcb_handler = old;
  return true;
}

bool Thread::send_exception(Kernel_entry_frame *f)
{
  assert(cpu_lock.test());
  Obj_space::Cap const h = lookup_cap(this, exc_handler());
  if (!h.obj)
    {
      Exec_trace::invalid_handler(exc_handler());
      Mem_space *s = space();
      if (s && s->is_identity_space())
        return false;
    }
  state_change(~Mword(Thread_cancel), Thread_exc_in_progress);
  if (h.obj)
    return send_exception_ipc(h.obj, f, h.rights);
  // No handler: the thread waits on itself.
  return send_exception_ipc(static_cast<Kobject_interface *>(this), f, 0);
}
