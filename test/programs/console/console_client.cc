// The console under several CPUs, in the root task's slot with the kernel
// test pager: a thread writes lines to the virtual log in three pieces
// while threads on the other CPUs make the kernel print warnings, then
// everything goes on printing until the kernel stops (the board test
// makes it stop).

#include <stdint.h>

#include <zv/fpage.h>
#include <zv/invoke.h>

#include "ktest_out.h"
#include "ktest_sys.h"

using namespace Ktest;

namespace {

enum : uint32_t
{
  Lines = 2000,
  Writer = 0x20, Noise_first = 0x21,
  Stack_words = 512,
  Nothing_here = 0x70000000,           // no page of this task
};

uint32_t stacks[4][Stack_words] __attribute__((aligned(8)));
uint32_t lines_done;

void put(char const *s)
{
  unsigned n = 0;
  while (s[n])
    ++n;
  log_write(s, n);
}

// "CON: w <n> end", written in three pieces; then whole ticks for ever.
void writer_entry()
{
  for (uint32_t i = 0; i < Lines; ++i)
    {
      char num[12];
      unsigned k = sizeof(num) - 1;
      num[k] = 0;
      for (uint32_t v = i;; v /= 10)
        {
          num[--k] = char('0' + v % 10);
          if (v < 10)
            break;
        }
      put("CON: w ");
      put(&num[k]);
      put(" end\n");
    }
  __atomic_store_n(&lines_done, 1, __ATOMIC_RELEASE);
  for (uint32_t i = 0;; ++i)
    out << "CON: tick " << i << "\n";
}

// Each map of nothing prints the kernel's "nothing mapped" warning.
void noise_entry()
{
  for (;;)
    task_map(ZV_BASE_TASK_CAP, 1, Nothing_here | uint32_t(ZV_ITEM_MAP),
             Zv_fpage::mem(Nothing_here, 12, ZV_FPAGE_RW).raw());
}

}

int main(uint32_t)
{
  init_out();
  unsigned const ncpus = __builtin_popcount(settled_cpu_mask());
  out << "CON: start, " << ncpus << " cpus\n";
  if (ncpus < 2)
    return 0;
  unsigned const noise = ncpus > 2 ? ncpus - 2 : 1;
  for (unsigned k = 0; k < noise; ++k)
    if (!start_on(Noise_first + k, 2 + k, noise_entry, stacks[1 + k] + Stack_words,
                            ncpus > 2 ? 2 + k : 0))
      out << "CON: FAIL noise thread " << k << "\n";
  if (!start_on(Writer, 1, writer_entry, stacks[0] + Stack_words, 1))
    out << "CON: FAIL writer thread\n";
  while (!__atomic_load_n(&lines_done, __ATOMIC_ACQUIRE))
    sleep_ms(10);
  out << "CON: lines done\n";
  for (;;)
    sleep_ms(1000);
}
