// Deferred requests: work that a CPU needs done on a context homed on
// another CPU travels as a DRQ queued to the context and run by its home
// CPU on its behalf, with the answer sent back on the same record.
#pragma once

#include "config.h"
#include "queue.h"
#include "types.h"

class Context;

class Drq : public Queue_item
{
public:
  // Answer bits of a handler.
  enum : Mword
  {
    Need_resched = 1,                  // a reschedule is due on this CPU
    No_answer = 2,                     // nothing is to be sent back
  };

  typedef Mword Func(Drq *rq, Context *target, void *arg);

  constexpr Drq() = default;

  void set(Func *f, void *arg, Context *requester = nullptr)
  {
    _func = f;
    _arg = arg;
    _requester = requester;
  }

  // An ordinary DRQ is its requester's own: the context of its thread
  // block. Only a CPU's kernel DRQ names its requester.
  Context *context() const
  {
    return reinterpret_cast<Context *>(reinterpret_cast<Address>(this)
                                       & ~Address(Config::Thread_block_size - 1));
  }
  Context *requester() const { return _requester; }
  Func *func() const { return _func; }
  void *arg() const { return _arg; }

  // Runs the request on the home CPU of the target that owns q; local
  // means the requester is on this CPU too. True asks for a reschedule.
  bool execute(Queue *q, bool local);
  // Runs it for target t, without the answer: true when one is due.
  bool run(Context *t, bool *resched);

private:
  Func *_func = nullptr;
  void *_arg = nullptr;
  Context *_requester = nullptr;
};
