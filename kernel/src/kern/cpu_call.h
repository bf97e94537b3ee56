// Cross-CPU calls: plain function calls that a CPU runs when it takes
// Ipi::Global_request. The poster keeps the record until its wait word
// reads 0.
#pragma once

#include "per_cpu_data.h"
#include "queue.h"
#include "types.h"

class Cpu_call : public Queue_item
{
  friend class Cpu_call_queue;

public:
  // Answers whether a reschedule is due on the executing CPU.
  typedef bool Func(void *arg, unsigned const *cpu);

  constexpr Cpu_call(Func *f, void *arg) : _arg(arg), _func(f) {}
  Cpu_call(Cpu_call const &) = delete;

  // Queues the call on cpu and raises Ipi::Global_request there.
  void post(unsigned cpu);
  bool done() const { return !__atomic_load_n(&_wait, __ATOMIC_ACQUIRE); }
  Mword wait_count() const { return __atomic_load_n(&_wait, __ATOMIC_RELAXED); }
  void wait_done() const;

private:
  void *_arg;
  Func *_func;
  Mword _wait = 0;                     // cleared once the call has run
};

class Cpu_call_queue : public Queue
{
public:
  constexpr Cpu_call_queue() = default;

  // Runs every queued call on cpu, the current CPU; the Global_request
  // handler's step. True asks for a reschedule.
  bool execute(unsigned cpu);

  static Per_cpu<Cpu_call_queue> queues;
};
