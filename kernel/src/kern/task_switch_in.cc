// A vCPU resumes: its saved state becomes the thread's trap frame, and in
// vCPU user mode the user task's space becomes the CPU's. The thread then
// leaves through the trap return path.

#include "task.h"

#include <zv/vcpu.h>

#include "kassert.h"
#include "snapshot.h"
#include "thread.h"

using Zv::Vcpu_state;

namespace {

// The upcalls a user task cannot turn off.
enum : Unsigned16
{
  User_mode_upcalls = Vcpu_state::F_irqs | Vcpu_state::F_page_faults | Vcpu_state::F_exceptions,
};

}

void Task::switch_in(Thread *t, Vcpu_state *v, bool user)
{
  Zv::Vcpu_regs const s = snapshot(&v->saved);
  Kernel_entry_frame *f = t->regs();
  __builtin_memcpy(f, &s, 17 * sizeof(Mword));
  f->pc = s.pc;
  f->psr = Thread::checked_psr(s.psr);
  if (user)
    {
      assert(t->check_for_current_cpu() && "!check || check_for_current_cpu()");
      t->state_add(Thread_vcpu_user);
      __atomic_fetch_or(&v->state, Unsigned16(User_mode_upcalls), __ATOMIC_RELAXED);
      t->set_vcpu_user_active();
    }
  t->activate_space();
}
