// The grace period of a reap-list drain: the current thread waits for it
// (Context::wait_for_grace_period).

#include "context.h"
#include "cpu_lock.h"
#include "reap_list.h"

void Reap_list::wait_grace_period()
{
  cpu_lock.lock();
  current()->wait_for_grace_period();
}
