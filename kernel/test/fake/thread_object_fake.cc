// Unit tests: the board ends of the thread protocol. The trampoline is an
// address; the thread-ID register of the test process is left alone.

#include "thread_object_fake.h"

Mword Thread_object_fake::tpidruro;
unsigned Thread_object_fake::tpidruro_writes;

void Thread::write_tpidruro(Mword v)
{
  Thread_object_fake::tpidruro = v;
  ++Thread_object_fake::tpidruro_writes;
}

Mword Thread::read_tpidruro() { return Thread_object_fake::tpidruro; }

extern "C" void thread_trigger_exception_trampoline() {}
