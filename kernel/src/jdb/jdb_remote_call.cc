// Calls to a CPU outside the debugger: the call is posted, the target's
// debug IPI runs it. The byte lock keeps one call at a time; a call that
// is not waited for keeps the lock until its target has run it.

#include "cpu.h"
#include "ipi.h"
#include "jdb.h"
#include "proc.h"

namespace {

struct Ipi_call
{
  Jdb::Remote_func *func;        // null: none posted
  void *arg;
  unsigned target;
  bool waited;                   // the poster takes the lock back
  Unsigned8 done;
  Unsigned8 lock;                // bit 1
};

constinit Ipi_call call = {};

enum : Unsigned8 { Locked = 2 };

void unlock()
{
  __atomic_fetch_and(&call.lock, Unsigned8(~Locked), __ATOMIC_RELEASE);
  Proc::dsb();
  Proc::sev();
}

}

int Jdb::remote_call_ipi(unsigned from, unsigned to, Remote_func *f, void *arg, bool wait)
{
  if (to == from)
    {
      f(from, arg);
      return 1;
    }
  if (to >= Cpu_number::Max_cpus || !(Cpu::online_mask() & (1UL << to)))
    return 0;

  Proc::Status s = Proc::cli_save();
  while (__atomic_fetch_or(&call.lock, Locked, __ATOMIC_ACQUIRE) & Locked)
    Proc::wfe();
  call.arg = arg;
  call.target = to;
  call.waited = wait;
  __atomic_store_n(&call.done, Unsigned8(0), __ATOMIC_RELAXED);
  __atomic_store_n(&call.func, f, __ATOMIC_RELEASE);
  Ipi::send(to, Ipi::Debug);
  Ipi::count_sent(from);
  if (wait)
    {
      while (!__atomic_load_n(&call.done, __ATOMIC_ACQUIRE))
        Proc::pause();
      unlock();
    }
  Proc::sti_restore(s);
  return 1;
}

bool Jdb::run_remote_call_ipi(unsigned n)
{
  Remote_func *f = __atomic_load_n(&call.func, __ATOMIC_ACQUIRE);
  if (!f || call.target != n)
    return false;
  // Taken once, also when another debug IPI follows.
  if (!__atomic_compare_exchange_n(&call.func, &f, nullptr, false,
                                   __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
    return false;
  void *const arg = call.arg;
  bool const waited = call.waited;
  f(n, arg);
  if (waited)
    __atomic_store_n(&call.done, Unsigned8(1), __ATOMIC_RELEASE);
  else
    unlock();
  return true;
}
