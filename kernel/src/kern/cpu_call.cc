/*
 * Queues function calls for another CPU and runs them there; the wait word tells the poster when a
 * record is free again.
 */
#include "cpu_call.h"

#include "ipi.h"
#include "kassert.h"
#include "proc.h"

DEFINE_PER_CPU constinit Per_cpu<Cpu_call_queue> Cpu_call_queue::queues;

void Cpu_call::post(unsigned cpu)
{
  Cpu_call_queue *q = &Cpu_call_queue::queues.cpu(cpu);
  // Set before the record is queued: a later store could overwrite the executor's 0 and leave
  // wait_done() spinning.
  __atomic_store_n(&_wait, 1, __ATOMIC_RELAXED);
  clear_links();
  Proc::Status s = Proc::cli_save();
  q->lock();
  q->enqueue(this);
  q->unlock();
  Proc::sti_restore(s);
  Ipi::send(cpu, Ipi::Global_request);
}

void Cpu_call::wait_done() const
{
  while (!done())
    Proc::pause();
}

bool Cpu_call_queue::execute(unsigned cpu)
{
  bool resched = false;
  Proc::Status s = Proc::cli_save();
  lock();
  while (Queue_item *qi = first())
    {
      assert(qi->queued());
      bool const dequeued = dequeue(qi);
      assert(dequeued);
      unlock();

      Cpu_call *c = static_cast<Cpu_call *>(qi);
      bool const r = c->_func(c->_arg, &cpu);
      Proc::dmb();
      // The poster may reuse the record from here on, so c is not touched again.
      __atomic_store_n(&c->_wait, 0, __ATOMIC_RELEASE);
      resched |= r;

      lock();
    }
  unlock();
  Proc::sti_restore(s);
  return resched;
}
