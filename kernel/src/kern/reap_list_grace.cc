// The grace period of a reap-list drain: the current thread blocks in
// Thread_lock_wait until an RCU callback ends the wait.

#include "context.h"
#include "cpu_lock.h"
#include "rcu.h"
#include "reap_list.h"
#include "thread_state.h"

void Reap_list::wait_grace_period()
{
  cpu_lock.lock();
  Context *c = current();
  c->state_change(~Mword(Thread_ready), Thread_lock_wait);
  Rcu::call(c->rcu_item(), Context::wake_after_grace_period);
  while (c->state() & Thread_lock_wait)
    c->schedule();
}
