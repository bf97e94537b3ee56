// "k": kernel information by sub-command - kernel memory, the kernel info
// page, miscellaneous state, an inter-processor round-trip benchmark, the
// processor's registers and the per-CPU data offsets.

#include "jdb_kern_info.h"

#include "cpu.h"
#include "jdb.h"
#include "jdb_setup.h"
#include "kernel_uart.h"
#include "kip.h"
#include "kmem_alloc.h"
#include "kmem_slab.h"
#include "mem_space.h"
#include "per_cpu_data.h"
#include "proc.h"
#include "timer_regs.h"

constinit Jdb_kern_info *Jdb_kern_info::_first = nullptr;

namespace {

inline unsigned long ul(Mword v) { return v; }
inline unsigned long long ull(Unsigned64 v) { return v; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

}

Jdb_kern_info::Jdb_kern_info(char key, char const *title) : _key(key), _title(title)
{
  // By letter, the lower-case key of a letter first.
  Jdb_kern_info **p = &_first;
  while (*p && !(lower((*p)->_key) > lower(key)
                 || (lower((*p)->_key) == lower(key) && (*p)->_key <= key)))
    p = &(*p)->_next;
  _next = *p;
  *p = this;
}

Jdb_kern_info *Jdb_kern_info::find(char key)
{
  for (Jdb_kern_info *k = _first; k; k = k->_next)
    if (k->_key == key)
      return k;
  return nullptr;
}

namespace {

// ------------------------------------------------------------ km

struct Kmem_info final : Jdb_kern_info
{
  Kmem_info() : Jdb_kern_info('m', "kmem_alloc::debug_dump") {}
  void show() override
  {
    assert(Kmem_alloc::_alloc);
    Kmem_alloc::_alloc->debug_dump();
    for (Kmem_slab *s = Kmem_slab::first(); s; s = s->next())
      s->debug_dump();
  }
};

// ------------------------------------------------------------ kf

struct Kip_info final : Jdb_kern_info
{
  Kip_info() : Jdb_kern_info('f', "Kernel Interface Page (KIP)") {}
  void show() override { Kip::print(Kip::k()); }
};

// ------------------------------------------------------------ ki

struct Misc_info final : Jdb_kern_info
{
  Misc_info() : Jdb_kern_info('i', "Miscellaneous info") {}
  void show() override
  {
    Unsigned64 const c = Kip::k()->clock_us();
    Mem_space *s = Mem_space::current_mem_space(Cpu_number::boot_cpu());
    Jdb::printf("clck: %08x.%08x\npdir: %08lx\n", unsigned(c >> 32), unsigned(c),
                ul(s ? reinterpret_cast<Address>(s->dir()) : 0));
    Jdb::printf("\nPercpu statistics\n");
    // The kernel takes no system errors of its own: a guest's arrive as
    // its data aborts.
    for (unsigned n = 0; n < Cpu_number::Max_cpus; ++n)
      if (Jdb::in_jdb(n))
        Jdb::printf("CPU %u:\n  SErrors: %lu\n", n, 0UL);
  }
};

// ------------------------------------------------------------ ks

struct Per_cpu_info final : Jdb_kern_info
{
  Per_cpu_info() : Jdb_kern_info('s', "Kernel Data Info") {}
  void show() override
  {
    Jdb::printf("\nPercpu offsets:\n");
    for (unsigned n = 0; n < Cpu_number::Max_cpus; ++n)
      Jdb::printf("  %2u: %08lx\n", n, ul(Mword(Per_cpu_data::offset(n))));
  }
};

// ------------------------------------------------------------ kb

// One pair of CPUs at a time. The responder runs the calls until the
// measuring CPU is done. It takes them with interrupts masked, from its
// debug IPI's slot: it runs on its debugger stack, which is no thread's,
// and the kernel's interrupt path needs a thread's.
struct Ipi_bench
{
  unsigned from, to;
  unsigned count;
  Unsigned8 done;
};

constinit Ipi_bench bench;

void count_call(unsigned, void *) { __atomic_add_fetch(&bench.count, 1, __ATOMIC_RELAXED); }

void respond(unsigned cpu)
{
  while (!__atomic_load_n(&bench.done, __ATOMIC_ACQUIRE))
    if (!Jdb::run_remote_call_ipi(cpu))
      Proc::pause();
}

void respond_on(void *, unsigned const *cpu) { respond(*cpu); }

void nothing(void *, unsigned const *) {}

void measure(void *, unsigned const *cpu)
{
  bench.count = 0;
  for (unsigned i = 0; i < 4; ++i)
    Jdb::remote_call_ipi(*cpu, bench.to, count_call, nullptr, true);
  // The info page's clock stands still while the debugger runs.
  Unsigned64 const start = Timer_regs::cntpct();
  for (unsigned i = 0; i < 8; ++i)
    Jdb::remote_call_ipi(*cpu, bench.to, count_call, nullptr, true);
  Unsigned64 const us = Jdb::tsc_to_ns(Timer_regs::cntpct() - start) / 1000;
  Jdb::printf(" %2u:%8llu", bench.to, ull(us / 8));
  if (bench.count != 12)
    Jdb::printf("\nCounter mismatch: cnt=%d v %d\n", int(bench.count), 12);
  __atomic_store_n(&bench.done, Unsigned8(1), __ATOMIC_RELEASE);
}

bool online(unsigned n) { return Cpu::online_mask() & (1UL << n); }

struct Ipi_bench_info final : Jdb_kern_info
{
  Ipi_bench_info() : Jdb_kern_info('b', "Benchmark privileged instructions") {}
  void show() override
  {
    if (Kernel_uart::serial_esc_mode == Kernel_uart::Serial_esc_irq)
      {
        Jdb::printf("Serial IRQ enabled, cannot perform MP benchmark\n");
        return;
      }
    unsigned const master = Cpu_number::boot_cpu();
    Jdb::printf("IPI round-trips:\n");
    // A source runs code for the debugger: only a CPU inside it can. A
    // target that runs on answers through the kernel's own entry.
    for (unsigned i = 0; i < Cpu_number::Max_cpus; ++i)
      {
        if (!Jdb::in_jdb(i))
          continue;
        Jdb::printf("l%2u: ", i);
        for (unsigned j = 0; j < Cpu_number::Max_cpus; ++j)
          {
            if (!online(j))
              continue;
            if (i == j)
              {
                Jdb::printf(" %2u:%8s", j, "X");
                continue;
              }
            bench = Ipi_bench{i, j, 0, 0};
            if (j != master)
              Jdb::on_cpu(j, respond_on, nullptr, false);
            if (i == master)
              measure(nullptr, &i);
            else
              Jdb::on_cpu(i, measure, nullptr, false);
            if (j == master)
              respond(master);
            while (!__atomic_load_n(&bench.done, __ATOMIC_ACQUIRE))
              Proc::pause();
            // Both have left their parts before the next pair clears the
            // flag that ends them.
            Jdb::on_cpu(i, nothing, nullptr, true);
            Jdb::on_cpu(j, nothing, nullptr, true);
          }
        Jdb::printf("\n");
      }
  }
};

// ------------------------------------------------------------ the command

class Jdb_kern_info_module : public Jdb_module
{
public:
  Jdb_kern_info_module() : Jdb_module("INFO") {}

  Action_code action(int, void *&, char const *&, int &) override
  {
    Jdb::printf("\n");
    if (Jdb_kern_info *k = Jdb_kern_info::find(_key))
      {
        k->show();
        Jdb::printf("\n");
        return done;
      }
    for (Jdb_kern_info *k = Jdb_kern_info::first(); k; k = k->next())
      Jdb::printf("  k%c   %s\n", k->key(), k->title());
    Jdb::printf("\n");
    return done;
  }

  int num_cmds() const override { return 1; }

  Cmd const *cmds() const override
  {
    static Cmd const c[] = {
      {0, "k", "k", "%c", "k\tshow various kernel information (kh=help)", &_key},
    };
    return c;
  }

private:
  static char _key;
};

char Jdb_kern_info_module::_key;

}

void Jdb_setup::kern_info_module() { static Jdb_kern_info_module m; }

void Jdb_setup::kern_info()
{
  static Kmem_info m;
  static Kip_info f;
  static Misc_info i;
  static Per_cpu_info s;
  static Ipi_bench_info b;
  kern_info_cpu();
}
