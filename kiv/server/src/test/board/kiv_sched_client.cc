// The board-test client of kiv's scheduler proxies, started by kiv in the
// place of the per-task runtime on a board with four CPUs. It makes
// proxies from the allocator "mem", asks them about the CPUs and runs
// spinning threads through them next to a spinner of its own on CPU 2,
// whose priority it sets through the kernel's scheduler: which of them
// runs shows the priority each proxy gave. When CPUs are still missing
// at its start ("KT: waiting for CPUs"), it waits until the proxies see
// them come. One line per case, ending with "KT: done <passed>/<cases>".

#include <stdint.h>

#include <zv/cap_selector.h>
#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/icu_protocol.h>
#include <zv/invoke.h>
#include <zv/protocols.h>
#include <zv/scheduler_protocol.h>

#include "board_client.h"
#include "ktest_out.h"
#include "ktest_sys.h"

using namespace Ktest;

namespace {

using Zv::Msg_tag;
namespace Arg = Zv::Factory_arg;

enum : uint32_t
{
  Cpus = 0xf,                           // the board's
  Kernel_cpu_count = 16,
  First_cap = 0x200000,                 // where created objects arrive
  Thread_slot = 0x40,                   // and upwards, one per thread
  Irq_slot = 0x50,
  Stack_words = 1024,
  Threads = 3,                          // the own spinner, two through proxies
  Base = 10, Limit = 20,
};

uint32_t mem;
uint32_t next_cap = First_cap;

constexpr uint32_t set_word(uint32_t offset, uint32_t g) { return g << 24 | offset; }

// A proxy with the priority window [base, limit] for the CPUs of the map.
uint32_t proxy(uint32_t allowed, uint32_t limit = Limit, uint32_t base = Base, uint32_t alloc = 0,
               long *result = nullptr)
{
  Zv::Utcb *u = Zv::utcb();
  u->values[0] = uint32_t(ZV_PROTO_SCHEDULER);
  uint32_t const args[] = {limit, base, allowed};
  for (unsigned i = 0; i < 3; ++i)
    {
      u->values[1 + 2 * i] = Arg::header(Arg::Uint, 4);
      u->values[2 + 2 * i] = args[i];
    }
  uint32_t const p = next_cap;
  long const r = Kt::create(alloc ? alloc : mem, p, Msg_tag(ZV_PROTO_FACTORY, 7, 0, 0));
  if (result)
    *result = r;
  if (r)
    return 0;
  next_cap += 0x1000;
  return p;
}

// Info for the CPU-set word: the map, the CPU count in *count.
long info(uint32_t p, uint32_t word, uint32_t *map, uint32_t *count = nullptr)
{
  Zv::Utcb *u = Zv::utcb();
  u->values[0] = Zv::Sched::Op_info;
  u->values[1] = word;
  long const r = Kt::ask(p, Msg_tag(ZV_PROTO_SCHEDULER, 2, 0, 0));
  if (!r)
    {
      *map = u->values[0];
      if (count)
        *count = u->values[1];
    }
  return r;
}

uint32_t online(uint32_t p)
{
  uint32_t m = 0;
  return info(p, 0, &m) ? ~0U : m;
}

// Runs the thread in slot through the proxy p.
long run_through(uint32_t p, uint32_t slot, uint32_t prio, uint32_t map, uint32_t word = 0)
{
  Zv::Utcb *u = Zv::utcb();
  u->values[0] = Zv::Sched::Op_run_thread;
  u->values[1] = word;
  u->values[2] = map;
  u->values[3] = prio;
  u->values[4] = 0;
  u->values[5] = ZV_ITEM_MAP;
  u->values[6] = obj_fp(slot);
  return Kt::ask(p, Msg_tag(ZV_PROTO_SCHEDULER, 5, 1, 0));
}

// ------------------------------------------------------------ spinners

uint32_t stacks[Threads][Stack_words] __attribute__((aligned(8)));
uint32_t volatile counts[Threads];
bool volatile stop;

void spin(unsigned id)
{
  while (!stop)
    counts[id] = counts[id] + 1;
  for (;;)
    Zv::receive(uint32_t(ZV_INVALID_CAP));
}

template<unsigned Id> void spinner() { spin(Id); }
void (*const spinners[Threads])() = {spinner<0>, spinner<1>, spinner<2>};

constexpr unsigned Own = 0, Low = 1, Outside = 2;

// The count of thread n goes up within 10 s.
bool advances(unsigned n)
{
  uint32_t const from = counts[n];
  for (unsigned t = 0; t < 1000; ++t)
    {
      if (counts[n] != from)
        return true;
      Kt::sleep_ms(10);
    }
  return false;
}

// Thread n does not run for 50 ms while thread m does.
bool starved_by(unsigned n, unsigned m)
{
  if (!advances(m))
    return false;
  uint32_t const before = counts[n];
  Kt::sleep_ms(50);
  return counts[n] == before && advances(m);
}

// ------------------------------------------------------------ cases

uint32_t all_cpus, cpus_0_2;

bool creation_errors()
{
  long r = 0;
  uint32_t const sub = next_cap;
  next_cap += 0x1000;
  Zv::Utcb *u = Zv::utcb();
  u->values[0] = uint32_t(ZV_PROTO_FACTORY);
  u->values[1] = Arg::header(Arg::Uint, 4);
  u->values[2] = 0x10000;
  if (Kt::create(mem, sub, Msg_tag(ZV_PROTO_FACTORY, 3, 0, 0)))
    return false;
  bool const ok = (proxy(Cpus, 20, 10, sub, &r), r == -ZV_ENODEV)
                  && (proxy(Cpus, 300001, 10, 0, &r), r == -ZV_ERANGE)
                  && (proxy(Cpus, 10, 10, 0, &r), r == -ZV_EINVAL);
  return ok && Kt::drop(sub) == 0;
}

bool info_of_allowed_cpus()
{
  uint32_t map = 0, count = 0;
  struct { uint32_t word; long result; uint32_t map; } const cases[] = {
    {set_word(0, 0), 0, 0b0101},
    {set_word(0, 1), 0, 0b11},
    {set_word(0, 255), 0, 0b1},
    {set_word(2, 0), 0, 0b1},
    {set_word(15, 0), 0, 0},
    {set_word(16, 0), -ZV_ERANGE, 0},
  };
  for (auto const &c : cases)
    if (info(cpus_0_2, c.word, &map, &count) != c.result || (!c.result && map != c.map))
      {
        out << "KT: info for " << Hex{c.word} << ": " << Hex{map} << "\n";
        return false;
      }
  return info(all_cpus, 0, &map, &count) == 0 && map == Cpus && count == Kernel_cpu_count;
}

bool protocol()
{
  Zv::Utcb *u = Zv::utcb();
  u->values[0] = uint32_t(ZV_PROTO_IRQ_SENDER);
  if (create(ZV_BASE_FACTORY_CAP, Irq_slot, Msg_tag(ZV_PROTO_FACTORY, 1, 0, 0)))
    return false;
  u->values[0] = Zv::Sched::Op_run_thread;
  long const no_thread = Kt::ask(all_cpus, Msg_tag(ZV_PROTO_SCHEDULER, 5, 0, 0));
  u->values[0] = Zv::Icu_ops::Op_bind;
  u->values[1] = 0;
  u->values[2] = ZV_ITEM_MAP;
  u->values[3] = obj_fp(Irq_slot);
  long const bind = Kt::ask(all_cpus, Msg_tag(ZV_PROTO_IRQ, 2, 1, 0));
  u->values[0] = Zv::Icu_ops::Op_info;
  long const icu_info = Kt::ask(all_cpus, Msg_tag(ZV_PROTO_IRQ, 1, 0, 0));
  bool const one_irq = u->values[1] == 1;
  return no_thread == -ZV_EINVAL && bind == -ZV_ENOMEM && icu_info == 0 && one_irq
         && Kt::meta(all_cpus, Zv::Meta::Op_supports, uint32_t(ZV_PROTO_SCHEDULER)) == 1;
}

// Next to the own spinner on CPU 2, at priorities set through the
// kernel's scheduler, the threads the proxy runs get base + asked, at
// most the limit, and only on allowed CPUs.
bool priorities_and_cpus()
{
  // This thread stays on CPU 0, away from the spinners.
  if (run_thread(ZV_BASE_THREAD_CAP >> ZV_CAP_SHIFT, 2, 1))
    return false;
  for (unsigned i = 0; i < Threads; ++i)
    if (!Kt::new_thread(Thread_slot + i, i + 1, spinners[i], stacks[i] + Stack_words))
      return false;
  uint32_t const cpu2 = 1U << 2;
  if (run_thread(Thread_slot + Own, 12, cpu2) || !advances(Own))
    return false;
  // Asked 5: 15 beats 12.
  if (run_through(cpus_0_2, Thread_slot + Low, 5, cpu2) || !starved_by(Own, Low))
    return false;
  // 17 beats 15.
  if (run_thread(Thread_slot + Own, 17, cpu2) || !starved_by(Low, Own))
    return false;
  // Asked 15: the limit 20 beats 17 ...
  if (run_through(cpus_0_2, Thread_slot + Low, 15, cpu2) || !starved_by(Own, Low))
    return false;
  // ... but not 22.
  if (run_thread(Thread_slot + Own, 22, cpu2) || !starved_by(Low, Own))
    return false;
  // CPU 1 is not allowed: the thread runs nowhere.
  if (run_through(cpus_0_2, Thread_slot + Outside, 15, 1U << 1))
    return false;
  Kt::sleep_ms(100);
  return counts[Outside] == 0;
}

bool wait_for_cpus(uint32_t first)
{
  out << "KT: waiting for CPUs, online " << Hex{first} << "\n";
  uint32_t now = first;
  for (unsigned t = 0; t < 6000 && now != Cpus; ++t)
    {
      Kt::sleep_ms(10);
      now = online(all_cpus);
    }
  out << "KT: online " << Hex{now} << "\n";
  return now == Cpus && online(cpus_0_2) == 0b0101;
}

Kt::Case const cases[] = {
  {"creation errors", creation_errors},
  {"info of allowed cpus", info_of_allowed_cpus},
  {"protocol", protocol},
  {"priorities and cpus", priorities_and_cpus},
};

}

int main(uint32_t)
{
  init_out();
  out << "KT: start\n";
  unsigned n = 1 + sizeof(cases) / sizeof(cases[0]);
  mem = Kt::mem_alloc();
  all_cpus = mem ? proxy(~0U) : 0;
  cpus_0_2 = mem ? proxy(0b0101) : 0;
  unsigned passed = check("find mem and make proxies", all_cpus && cpus_0_2);
  if (passed)
    {
      uint32_t const first = online(all_cpus);
      if (first != Cpus)
        {
          ++n;
          passed += check("cpu set change reaches the proxies", wait_for_cpus(first));
        }
      else
        out << "KT: all CPUs online\n";
      passed += Kt::run_cases(cases);
    }
  stop = true;
  Kt::done(passed, n);
}
