// Printers of thread fields for the thread views: the state bits by name,
// the partner a thread waits for and the object it sends to. Each prints
// at the cursor.
#pragma once

#include <zv/vcpu.h>

#include "types.h"

class Thread;

class Jdb_thread_info
{
public:
  // The names of the set bits 0-25, comma-separated, within width
  // columns (0: no limit); a list cut short ends in ",...". Answers the
  // columns left (0 when cut or unlimited).
  static unsigned print_state_bits(Mword state, unsigned width);
  // The state, then the bits waiting to be added and deleted.
  static void print_state(Thread const *t, unsigned width);
  // The partner of a receive wait.
  static void print_partner(Thread const *t, unsigned width);
  // The object a sending thread waits at.
  static void print_polled(Thread const *t, unsigned width);

  // A pure receive wait: of send, receive wait and receive in progress
  // only the receive wait.
  static bool in_receive_wait(Thread const *t);
  // A copy of the vCPU state area of a vCPU thread; false when it has
  // none or the area cannot be read.
  static bool vcpu_state(Thread const *t, Zv::Vcpu_state *s);
};
