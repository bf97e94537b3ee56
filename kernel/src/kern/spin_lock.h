// Byte spin locks, taken with interrupts off. Bit 1 of the byte is the lock.
#pragma once

#include "proc.h"
#include "types.h"

class Spin_lock
{
public:
  constexpr Spin_lock() = default;

  void lock()
  {
    while (__atomic_fetch_or(&_lock, 2, __ATOMIC_ACQUIRE) & 2)
      while (__atomic_load_n(&_lock, __ATOMIC_RELAXED) & 2)
        Proc::wfe();
  }

  void unlock()
  {
    __atomic_fetch_and(&_lock, static_cast<Unsigned8>(~2), __ATOMIC_RELEASE);
    Proc::dsb();
    Proc::sev();
  }

  bool test() const { return __atomic_load_n(&_lock, __ATOMIC_RELAXED) & 2; }

  // Interrupts off and the lock held; answers the previous interrupt state.
  Proc::Status lock_save()
  {
    Proc::Status s = Proc::cli_save();
    lock();
    return s;
  }

  void unlock_restore(Proc::Status s)
  {
    unlock();
    Proc::sti_restore(s);
  }

private:
  Unsigned8 _lock = 0;
};

// Holds a spin lock with interrupts off for a scope.
class Lock_guard
{
public:
  explicit Lock_guard(Spin_lock &l) : _l(l), _s(l.lock_save()) {}
  ~Lock_guard() { _l.unlock_restore(_s); }
  Lock_guard(Lock_guard const &) = delete;

private:
  Spin_lock &_l;
  Proc::Status _s;
};
