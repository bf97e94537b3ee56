/*
 * Arms timeouts in the sorted bucket lists and, from the tick, fires those that are due. Each run
 * keeps its time, from which the next one works out the buckets to visit.
 */
#include "timeout_queue.h"

#include "proc.h"

DEFINE_PER_CPU constinit Per_cpu<Timeout_queue> timeout_queue;

void Timeout_queue::enqueue(Timeout *t)
{
  Proc::Status s = Proc::cli_save();
  Timeout_link **p = &_buckets[bucket(t->_expiry)];
  while (*p && static_cast<Timeout *>(*p)->_expiry < t->_expiry)
    p = &(*p)->_next;

  t->_next = *p;
  t->_pprev = p;
  if (*p)
    (*p)->_pprev = &t->_next;
  *p = t;
  Proc::sti_restore(s);
}

bool Timeout_queue::run(Unsigned64 now)
{
  Unsigned32 const a = _last_run >> Bucket_shift;
  Unsigned32 const n = now >> Bucket_shift;
  unsigned first, count;
  if (Smword(n - a) > Smword(Buckets - 1))
    {
      // The clock passed every bucket at least once.
      first = 0;
      count = Buckets;
    }
  else
    {
      // From 6 * 4096 to 9 * 4096, a is 6 and n is 9: four buckets, 6, 7, 0 and 1.
      first = a % Buckets;
      count = (n - a) % Buckets + 1;
    }
  _last_run = now;

  bool resched = false;
  for (unsigned i = 0; i < count; ++i)
    {
      Timeout_link **b = &_buckets[(first + i) % Buckets];
      while (*b)
        {
          Timeout *t = static_cast<Timeout *>(*b);
          // The list is sorted: the rest lies further in the future.
          if (t->_expiry > now)
            break;
          // Off the list before its handler runs, so that *b is the next candidate.
          t->reset();
          t->_flags |= Timeout::Hit;
          resched |= t->on_expiry();
        }
    }
  return resched;
}
