/*
 * Takes the CPU lock, counts the period and returns without unlocking.
 */
#include "reap_list_fake.h"

#include "cpu_lock.h"
#include "reap_list.h"

void Reap_list::wait_grace_period()
{
  cpu_lock.lock();
  ++Reap_list_fake::grace_periods;
  if (Reap_list_fake::on_grace_period)
    Reap_list_fake::on_grace_period();
}
