// What the kernel debugger looks at: a worker thread on the last CPU calls
// a function and writes a variable every few milliseconds; the main thread
// watches a word and reports when it changes; a page of this program is
// mapped on into two more tasks, one from the other. Lines "JDBT: ..." for
// the board test.

#include <stdint.h>

#include <zv/cap_selector.h>
#include <zv/fpage.h>
#include <zv/invoke.h>
#include <zv/utcb.h>

#include "ktest_out.h"
#include "ktest_sys.h"

using namespace Ktest;

namespace {

enum : uint32_t
{
  Worker = 0x20, Task_b = 0x21, Task_c = 0x22,
  Stack_words = 1024,
  Shared_at = 0x40600000,            // the page in tasks B and C
};

uint32_t worker_stack[Stack_words] __attribute__((aligned(8)));
uint32_t shared_page[1024] __attribute__((aligned(4096)));

}

// What the debugger's breakpoints and watchpoints and its memory edit
// meet. The worker counts its calls in the variable it writes.
extern "C" {
volatile uint32_t jdbt_calls;
volatile uint32_t jdbt_watched;
volatile uint32_t jdbt_word = 0x11111111;

__attribute__((noinline, used)) void jdbt_function() { jdbt_calls = jdbt_calls + 1; }
}

namespace {

void worker()
{
  for (uint32_t round = 1;; ++round)
    {
      jdbt_function();
      jdbt_watched = round;
      sleep_us(5000);
    }
}

// The page mapped from this task into B, and from B on into C.
bool share_page()
{
  shared_page[0] = 0x5ba4ed;
  uint32_t const fp = Zv_fpage::mem(reinterpret_cast<uint32_t>(shared_page), 12, ZV_FPAGE_RWX).raw();
  return create_task(Task_b, 0) == 0 && create_task(Task_c, 0) == 0
         && task_map(sel(Task_b), 1, Shared_at, fp) == 0
         && task_map(sel(Task_c), Task_b, Shared_at, Zv_fpage::mem(Shared_at, 12, ZV_FPAGE_RWX).raw()) == 0;
}

}

int main(uint32_t)
{
  init_out();
  unsigned const ncpus = __builtin_popcount(settled_cpu_mask());
  if (!ncpus || !share_page())
    {
      out << "JDBT: FAIL set-up, error " << Hex{u()->error} << "\n";
      return 0;
    }
  if (!start_on(Worker, 1, worker, worker_stack + Stack_words, ncpus - 1))
    {
      out << "JDBT: FAIL worker, error " << Hex{u()->error} << "\n";
      return 0;
    }
  out << "JDBT: function " << Hex{reinterpret_cast<uint32_t>(&jdbt_function)}
      << " variable " << Hex{reinterpret_cast<uint32_t>(&jdbt_watched)}
      << " word " << Hex{reinterpret_cast<uint32_t>(&jdbt_word)}
      << " page " << Hex{reinterpret_cast<uint32_t>(shared_page)}
      << " worker on " << ncpus - 1 << "\n";

  uint32_t word = jdbt_word;
  for (unsigned tick = 1;; ++tick)
    {
      sleep_us(20000);
      if (jdbt_word != word)
        {
          word = jdbt_word;
          out << "JDBT: word now " << Hex{word} << "\n";
        }
      if (tick % 25 == 0)
        out << "JDBT: calls " << jdbt_calls << "\n";
    }
}
