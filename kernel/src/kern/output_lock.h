// The lock that keeps the console output of several CPUs apart. It is
// recursive per CPU (a panic inside an output routine still prints) and
// needs no per-thread state, so any context may take it, exception handlers
// included. It is held with interrupts off.
#pragma once

#include "types.h"

class Output_lock
{
public:
  enum : Mword { Free = ~0UL };
  // Token bits: interrupts were off already; this CPU held the lock already.
  enum : Mword { Irqs_were_off = 1, Nested = 2 };
  typedef Mword Token;

  static Token lock();
  static void unlock(Token t);
  // The debugger takes the output over even when this CPU stopped inside an
  // output routine.
  static void release_if_owner();
  // The owning CPU's affinity bits, Free when nobody holds it.
  static Mword owner() { return __atomic_load_n(&_owner, __ATOMIC_RELAXED); }

  // Holds the lock for a scope.
  class Guard
  {
  public:
    Guard() : _t(lock()) {}
    ~Guard() { unlock(_t); }
    Guard(Guard const &) = delete;
    Guard &operator = (Guard const &) = delete;

  private:
    Token _t;
  };

private:
  static Mword _owner;
};
