// Unit tests: the board ends of threads. Nothing in a test process enters
// user mode or a guest's register state; the kill trampoline is an address.

#include "context.h"
#include "panic.h"
#include "thread.h"

void Thread::user_start() { panic("user_start in a unit test"); }

extern "C" void thread_kill_trampoline() {}

// The extended vCPU mode's registers are the board's; the state bit is not.
void Context::leave_ext_vcpu_mode(bool check)
{
  if (state(false) & Thread_ext_vcpu_enabled)
    state_del(Thread_ext_vcpu_enabled, check);
}
