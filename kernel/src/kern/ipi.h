// Inter-processor interrupts of the kernel and their counters.
#pragma once

#include "per_cpu_data.h"
#include "types.h"

class Ipi
{
public:
  enum Message : unsigned
  {
    Global_request = 1,                // the cross-CPU call queue
    Request = 2,                       // pending-ready queue, migrations, DRQs
    Debug = 3,                         // debugger entry
    Timer = 4,                         // handled like a tick
  };

  // Raises m on cpu; the interrupt controller provides it.
  static void send(unsigned cpu, Message m);

  struct Counters
  {
    Unsigned32 sent;
    Unsigned32 received;
  };
  static Per_cpu<Counters> counters;

  static void count_sent(unsigned cpu)
  { __atomic_fetch_add(&counters.cpu(cpu).sent, 1, __ATOMIC_RELAXED); }
  static void count_received(unsigned cpu)
  { __atomic_fetch_add(&counters.cpu(cpu).received, 1, __ATOMIC_RELAXED); }

  // Ipi::Request to cpu, counted as sent by from.
  static void send_request(unsigned cpu, unsigned from)
  {
    send(cpu, Request);
    count_sent(from);
  }
};
