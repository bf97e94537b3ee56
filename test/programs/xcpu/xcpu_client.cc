// IPC between threads on different CPUs, in the root task's slot with the
// test pager: the main thread (CPU 0) calls thread A, which calls thread B
// before it answers. The scheduler object places A and B on other CPUs
// where there are any. Every call has a receive timeout, so a lost wake-up
// shows as a failed round instead of a hang.

#include <stdint.h>

#include <zv/cap_selector.h>
#include <zv/fpage.h>
#include <zv/invoke.h>
#include <zv/ipc_error.h>
#include <zv/protocols.h>

#include "ktest_out.h"
#include "ktest_sys.h"

using namespace Ktest;

namespace {

using Zv::Msg_tag;

enum : uint32_t
{
  Rounds = 50000,              // two calls each: 100000 calls
  Slot_a = 0x20,
  Slot_b = 0x21,
  Proto_xcpu = 0x4200,
  Stack_words = 1024,
  // About 16 seconds to answer: far more than a round takes, even on a
  // host loaded with other emulators.
  Rcv_timeout = (14u << 10) | 977,
  Prio = 1,
};

bool ok(Zv::Ipc_result r) { return !r.tag.has_error() && r.tag.label() >= 0; }

uint32_t error_word() { return Zv::utcb()->error; }

uint32_t stack_a[Stack_words] __attribute__((aligned(8)));
uint32_t stack_b[Stack_words] __attribute__((aligned(8)));

// B: MR0 + 1 back.
extern "C" void thread_b()
{
  Zv::Utcb *u = Zv::utcb();
  Zv::wait();
  for (;;)
    {
      u->values[0] += 1;
      Zv::reply_and_wait(Msg_tag(0, 1, 0, 0));
    }
}

// A: MR0 + 1 to B, B's answer + 1 back; label 1 with the error code when
// the call to B failed.
extern "C" void thread_a()
{
  Zv::Utcb *u = Zv::utcb();
  Zv::wait();
  for (;;)
    {
      u->values[0] += 1;
      Zv::Ipc_result r = Zv::call(Slot_b << ZV_CAP_SHIFT, Msg_tag(Proto_xcpu, 1, 0, 0),
                                  Rcv_timeout);
      if (!ok(r))
        {
          u->values[0] = error_word();
          Zv::reply_and_wait(Msg_tag(1, 1, 0, 0));
          continue;
        }
      u->values[0] += 1;
      Zv::reply_and_wait(Msg_tag(0, 1, 0, 0));
    }
}

}

int main(uint32_t)
{
  init_out();
  out << "XCPU: start\n";

  uint32_t const present = settled_cpu_mask();
  unsigned const ncpus = __builtin_popcount(present);
  if (!ncpus)
    {
      out << "XCPU: FAIL scheduler info, error " << Hex{error_word()} << "\n";
      return 0;
    }
  unsigned const cpu_a = 1 % ncpus, cpu_b = 2 % ncpus;
  out << "XCPU: cpus " << ncpus << ", main on 0, a on " << cpu_a << ", b on " << cpu_b << "\n";

  if (!start_on(Slot_b, 2, thread_b, stack_b + Stack_words, cpu_b, Prio)
      || !start_on(Slot_a, 1, thread_a, stack_a + Stack_words, cpu_a, Prio))
    {
      out << "XCPU: FAIL thread set-up, error " << Hex{error_word()} << "\n";
      return 0;
    }

  Zv::Utcb *u = Zv::utcb();
  for (uint32_t i = 0; i < Rounds; ++i)
    {
      u->values[0] = i;
      Zv::Ipc_result r = Zv::call(Slot_a << ZV_CAP_SHIFT, Msg_tag(Proto_xcpu, 1, 0, 0),
                                  Rcv_timeout);
      if (!ok(r) || r.tag.label() != 0 || r.tag.words() != 1 || u->values[0] != i + 3)
        {
          out << "XCPU: FAIL round " << i << " tag " << Hex{r.tag.raw()} << " error "
              << Hex{r.tag.has_error() ? error_word() : u->values[0]} << "\n";
          return 0;
        }
      if ((i + 1) % 10000 == 0)
        out << "XCPU: " << i + 1 << " rounds\n";
    }
  out << "XCPU: done " << unsigned(Rounds) << " rounds\n";
  return 0;
}
