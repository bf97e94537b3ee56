// The system-call entry: one call, the invocation of a capability. The
// selector names the object - the reply partner, the thread itself or a
// slot of the caller's capability table - and the object does the rest.

#include "syscalls.h"

#include <stdio.h>
#include <zv/cap_selector.h>
#include <zv/ipc_error.h>
#include <zv/msg_tag.h>
#include <zv/utcb.h>

#include "cap_object.h"
#include "kassert.h"
#include "obj_space.h"
#include "task.h"
#include "thread.h"

namespace {

// The reply partner (used up when consume is set) or, for the self bit, the
// thread itself: the selectors that name a thread. Null when there is no
// reply partner.
[[gnu::always_inline]] inline Thread *find_thread(Thread *t, Cap_selector sel, bool consume,
                                                  Mword *rights)
{
  if (!sel.is_reply())
    {
      *rights = 7;
      return t;
    }
  Mword const w = t->reply_partner();
  if (w < 4)
    return nullptr;
  if (consume)
    t->clear_reply_partner();
  *rights = w & 3;
  return reinterpret_cast<Thread *>(w & ~Mword(3));
}

[[gnu::always_inline]] inline bool names_thread(Cap_selector sel)
{ return sel.is_reply() || sel.is_self(); }

[[gnu::always_inline]] inline Obj_space::Cap lookup_cap(Thread *t, Cap_selector sel)
{
  if (!sel.index_valid())
    return {nullptr, 0};
  return Task::of(t->space())->obj_space()->lookup(sel.index());
}

void not_existent(Kernel_entry_frame *f, Zv::Utcb *utcb)
{
  // No such capability: "not existent" in the send phase.
  if (utcb)
    utcb->error = Zv::Ipc_error::Snd_not_existent;
  f->r[Reg_tag] = Zv::Msg_tag::Error;
}

}

Syscall_target Syscall_target::find(Thread *t, Mword selector, bool consume)
{
  Cap_selector const sel(selector);
  if (names_thread(sel))
    {
      Mword rights;
      Thread *const th = find_thread(t, sel, consume, &rights);
      if (!th)
        return {};
      return {static_cast<Kobject *>(th), rights};
    }
  Obj_space::Cap const c = lookup_cap(t, sel);
  return {c.obj, c.rights};
}

void Thread::sys_invoke(Kernel_entry_frame *f)
{
  Thread *t = current_thread();
  assert(!(t->state() & Thread_drq_ready) && "in syscalls");

  Zv::Utcb *utcb = reinterpret_cast<Zv::Utcb *>(t->utcb_kernel());
  Mword const selector = f->r[Reg_selector];
  Cap_selector const sel(selector);
  // A thread is invoked without a virtual call: the way of every reply.
  if (names_thread(sel))
    {
      Mword rights;
      if (Thread *const th = find_thread(t, sel, true, &rights))
        th->Thread::invoke(selector, rights, f, utcb);
      else
        not_existent(f, utcb);
      return;
    }
  Obj_space::Cap const c = lookup_cap(t, sel);
  if (c.obj)
    c.obj->invoke(selector, c.rights, f, utcb);
  else
    not_existent(f, utcb);
}
