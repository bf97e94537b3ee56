// The CPU lock: interrupts off on the local CPU. Holding it keeps the
// local CPU's scheduling data to the code that runs now.
#pragma once

#include "proc.h"

class Cpu_lock
{
public:
  typedef Proc::Status Status;

  constexpr Cpu_lock() = default;

  bool test() const { return Proc::irqs_disabled(); }
  void lock() { Proc::cli(); }
  void clear() { Proc::sti(); }

  // Takes the lock; answers the interrupt state to give back to set().
  Status test_and_set() { return Proc::cli_save(); }
  void set(Status s) { Proc::sti_restore(s); }

  // Lets a pending interrupt in for a moment and takes the lock again.
  void preemption_point()
  {
    Proc::sti();
    Proc::pause();
    Proc::pause();
    Proc::cli();
  }
};

inline constinit Cpu_lock cpu_lock;

// Holds the CPU lock for a scope and gives back the previous state.
class Cpu_lock_guard
{
public:
  Cpu_lock_guard() : _s(cpu_lock.test_and_set()) {}
  ~Cpu_lock_guard() { cpu_lock.set(_s); }
  Cpu_lock_guard(Cpu_lock_guard const &) = delete;

private:
  Cpu_lock::Status _s;
};
