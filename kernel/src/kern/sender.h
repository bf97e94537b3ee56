// Anything that can wait in a thread's sender list: threads that send,
// IRQ objects that signal. The receiver that picks a sender calls
// deliver_to_receiver; a dying receiver calls drop_from_wait_queue.
#pragma once

#include "prio_list.h"
#include "types.h"

class Thread;

class Sender : public Prio_list_elem
{
public:
  // A label rewrite: the first rule with (label & test_mask) == test_value
  // makes the label (label & ~clear) | set.
  struct Label_rule
  {
    Mword test_mask, test_value, clear, set;
  };

  constexpr Sender() = default;

  // The receiver (in Thread_rcv_in_progress, on its home CPU) has picked
  // this sender: move the message, dequeue and wake the sender.
  virtual void deliver_to_receiver(Thread *receiver, bool open_wait) = 0;
  // The receiver gives up on this sender, which it has dequeued already.
  virtual void drop_from_wait_queue() = 0;
  virtual void apply_label_rules(Label_rule const *rules, int count) = 0;

  bool in_sender_list() const { return in_list(); }
  // The list the sender waits in (set before it is enqueued); 0 = none.
  Prio_list *wait_queue() const { return __atomic_load_n(&_wait_queue, __ATOMIC_RELAXED); }
  void set_wait_queue(Prio_list *q) { __atomic_store_n(&_wait_queue, q, __ATOMIC_RELAXED); }

  static Mword apply_rules(Mword label, Label_rule const *rules, int count)
  {
    for (int i = 0; i < count; ++i)
      if ((label & rules[i].test_mask) == rules[i].test_value)
        return (label & ~rules[i].clear) | rules[i].set;
    return label;
  }

protected:
  ~Sender() = default;

private:
  Prio_list *_wait_queue = nullptr;
};
