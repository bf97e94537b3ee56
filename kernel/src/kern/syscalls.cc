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

// Inline into the system-call entry; find is the same out of line.
[[gnu::always_inline]] inline Syscall_target find_target(Thread *t, Mword selector, bool consume)
{
  Cap_selector const sel(selector);
  Thread *th = t;
  Mword rights = 7;
  if (sel.is_reply())
    {
      Mword const w = t->reply_partner();
      if (w < 4)
        return {};
      if (consume)
        t->clear_reply_partner();
      th = reinterpret_cast<Thread *>(w & ~Mword(3));
      rights = w & 3;
    }
  else if (!sel.is_self())
    {
      if (!sel.index_valid())
        return {};
      Obj_space::Cap const c = Task::of(t->space())->obj_space()->lookup(sel.index());
      return {c.obj, c.rights};
    }
  return {static_cast<Kobject *>(th), rights, th};
}

}

Syscall_target Syscall_target::find(Thread *t, Mword selector, bool consume)
{ return find_target(t, selector, consume); }

void Thread::sys_invoke(Kernel_entry_frame *f)
{
  Thread *t = current_thread();
  assert(!(t->state() & Thread_drq_ready) && "in syscalls");

  Zv::Utcb *utcb = reinterpret_cast<Zv::Utcb *>(t->utcb_kernel());
  Mword const selector = f->r[Reg_selector];
  Syscall_target const target = find_target(t, selector, true);
  if (target.thread)
    target.thread->Thread::invoke(selector, target.rights, f, utcb);
  else if (target.obj)
    target.obj->invoke(selector, target.rights, f, utcb);
  else
    {
      // No such capability: "not existent" in the send phase.
      if (utcb)
        utcb->error = Zv::Ipc_error::Snd_not_existent;
      f->r[Reg_tag] = Zv::Msg_tag::Error;
    }
}
