/*
 * A spin lock whose word holds the owning CPU's affinity, so a CPU that finds its own value there
 * knows it is nested. The token from lock() tells the matching unlock() what to undo, so nested
 * tokens go back in reverse order.
 */
#include "output_lock.h"

#include "proc.h"

constinit Mword Output_lock::_owner = Output_lock::Free;

Output_lock::Token Output_lock::lock()
{
  Token t = Proc::irqs_disabled() ? Token(Irqs_were_off) : Token(0);
  Proc::cli();

  Mword me = Proc::cpu_affinity();
  if (owner() == me)
    return t | Nested;

  for (;;)
    {
      // Waits with plain loads and tries the exchange only when the word looks free.
      while (owner() != Free)
        Proc::pause();
      Mword expected = Free;
      if (__atomic_compare_exchange_n(&_owner, &expected, me, false,
                                      __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        break;
    }
  Proc::dmb();
  return t;
}

void Output_lock::unlock(Token t)
{
  if (!(t & Nested))
    __atomic_store_n(&_owner, Free, __ATOMIC_RELEASE);
  if (!(t & Irqs_were_off))
    Proc::sti();
  Proc::dmb_st();
}

void Output_lock::release_if_owner()
{
  Mword me = Proc::cpu_affinity();
  __atomic_compare_exchange_n(&_owner, &me, Free, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}
