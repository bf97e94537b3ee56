/*
 * Acquires by a compare-exchange on one word that holds the owner and an invalid bit. A context
 * that finds an owner switches to it and looks again afterwards; unlock() clears the owner and
 * switches back to that helper. Each context also keeps a lock count and a running mark, which
 * stops a second CPU from running a lock holder that is already running.
 */
#include "switch_lock.h"

#include "context.h"
#include "cpu_lock.h"
#include "kassert.h"
#include "proc.h"

namespace {

// A context takes its first lock only at home, and then runs under a
// lock: no other CPU may switch to it until it is switched out.
void claim_running_under_lock(Context *o, Mword *running_under_lock)
{
  if (o->lock_cnt() > 0)
    {
      assert(o->running_under_lock());
      return;
    }
  assert(current_cpu() == o->home_cpu());
  for (;;)
    {
      Mword expected = 0;
      while (__atomic_load_n(running_under_lock, __ATOMIC_RELAXED))
        Proc::pause();
      // The wait above merely reads; the exchange decides if another CPU sets the mark in between.
      if (__atomic_compare_exchange_n(running_under_lock, &expected, 2, false,
                                      __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
        return;
    }
}

}

void Switch_lock::failed_help(Context *c)
{
  cpu_lock.preemption_point();
  if (c->home_cpu() != current_cpu())
    c->schedule();
}

Switch_lock::Status Switch_lock::lock()
{
  Cpu_lock_guard guard;
  assert(cpu_lock.test());
  Context *c = current();

  Mword w = word();
  if (w & Invalid_bit)
    return Invalid;
  if (owner_of(w) == c)
    return Already_owned;

  // After a helping switch or a lost exchange the word may have a new owner or be invalid, so
  // every round reads it afresh.
  for (;;)
    {
      w = word();
      if (w & Invalid_bit)
        return Invalid;

      if (Context *o = owner_of(w))
        {
          if (c->switch_exec_helping(o, this, w) == Context::Switch_failed)
            failed_help(c);
          continue;
        }

      bool const first = !c->lock_cnt();
      claim_running_under_lock(c, &c->_running_under_lock);

      // Orders the mark before the owner: a CPU that sees c as owner must also see that c is
      // running. The exchange expects 0, so an invalid bit set meanwhile makes it fail too, and
      // the next round answers Invalid.
      Proc::dmb_st();
      Mword free = 0;
      bool const got = __atomic_compare_exchange_n(&_lock_owner, &free, reinterpret_cast<Mword>(c),
                                                   false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
      Proc::dmb_st();
      if (got)
        {
          __atomic_store_n(&c->_lock_cnt, c->_lock_cnt + 1, __ATOMIC_RELAXED);
          return Locked;
        }
      // Withdraws the mark only if this attempt set it. With another lock held, the mark still
      // protects that one.
      if (first)
        __atomic_store_n(&c->_running_under_lock, 0, __ATOMIC_RELEASE);
    }
}

// Inline: every unlock passes here.
[[gnu::always_inline]] inline void Switch_lock::release(Context *o)
{
  __atomic_fetch_and(&_lock_owner, Mword(Invalid_bit), __ATOMIC_RELEASE);
  Smword const n = o->_lock_cnt - 1;
  __atomic_store_n(&o->_lock_cnt, n, __ATOMIC_RELAXED);
  // Away from home the mark stays set, since the context is still running on a foreign CPU.
  if (!n && o->home_cpu() == current_cpu())
    {
      Proc::dmb();
      __atomic_store_n(&o->_running_under_lock, 0, __ATOMIC_RELEASE);
    }
}

void Switch_lock::unlock()
{
  Cpu_lock_guard guard;
  // Read before the release, which wipes the owner from the word.
  Context *o = lock_owner();
  release(o);
  assert(current() == o);

  bool run_scheduler;
  Context *h = o->helper();
  if (h != o)
    // Back to the context that ran us to get the lock free.
    run_scheduler = h->home_cpu() != current_cpu()
                    || o->switch_exec(h, Context::Ignore_helping) != Context::Switch_done;
  else
    // A context that was helped elsewhere goes home once it is free.
    run_scheduler = !o->lock_cnt() && o->home_cpu() != current_cpu();

  if (!run_scheduler)
    return;
  o->schedule();
  // The context may resume on another CPU or with new locks, so the conditions are tested again
  // before the mark is cleared.
  if (o->home_cpu() == current_cpu() && !o->lock_cnt() && o->running_under_lock() == 2)
    __atomic_store_n(&o->_running_under_lock, 0, __ATOMIC_RELEASE);
}

void Switch_lock::wait_until_free()
{
  Cpu_lock_guard guard;
  // An invalid lock takes no new owner, so the loop below ends with the present one.
  assert(!valid());
  Context *c = current();
  if (lock_owner() == c)
    {
      release(c);
      return;
    }

  for (;;)
    {
      assert(cpu_lock.test());
      Mword const w = word();
      Context *o = owner_of(w);
      if (!o)
        return;
      if (c->switch_exec_helping(o, this, w) == Context::Switch_failed)
        failed_help(c);
    }
}
