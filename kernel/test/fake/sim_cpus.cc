/*
 * Builds the state a scheduling test runs on: per-CPU areas from a private heap, fresh scheduling
 * objects in them, and contexts that live until teardown(). A context switch calls the hook with
 * the target as current context and then makes the caller current again, all on the caller's
 * stack. Switches and request IPIs collect in vectors that setup() empties and teardown() leaves
 * readable.
 */
#include "sim_cpus.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "cpu.h"
#include "cpu_call.h"
#include "fpu.h"
#include "kernel_fakes.h"
#include "kip.h"
#include "kmem_alloc.h"
#include "per_cpu_data.h"
#include "pmem_window.h"
#include "proc.h"
#include "rcu.h"
#include "ready_queue.h"
#include "timeout_queue.h"

namespace Sim {

namespace {

std::vector<Sim_context *> contexts;

enum : Address { Heap_size = 16U << 20, Heap_phys = 0x41000000 };

unsigned char *heap_mem;

// Keeps the distance from Heap_phys: physical 0x41200000 maps to heap_mem + 0x200000. A result of
// 0 tells that the window was not added.
Address map_heap(Address phys, Address size)
{
  Address const v = reinterpret_cast<Address>(heap_mem) + (phys - Heap_phys);
  return Pmem_window::add(phys, v, size) ? v : 0;
}

void reset_cpu(unsigned n)
{
  new (&Sched_context::rq.cpu(n)) Ready_queue();
  new (&timeout_queue.cpu(n)) Timeout_queue();
  Timeslice_timeout::init_cpu(n);
  Rcu::init_cpu(n);
  new (Context::pending_ready_queue(n)) Queue();
  Context::set_kernel_context(n, nullptr);
  new (Context::kernel_drq(n)) Drq();
  Ipi::counters.cpu(n) = Ipi::Counters{0, 0};
  new (&Fpu::fpu.cpu(n)) Fpu();
  new (&Cpu_call_queue::queues.cpu(n)) Cpu_call_queue();
}

}

Kmem_alloc *heap()
{
  alignas(Kmem_alloc) static unsigned char storage[sizeof(Kmem_alloc)];
  static Kmem_alloc *a;
  if (!a)
    {
      alignas(4096) static unsigned char kip_page[4096];
      Kip *kip = reinterpret_cast<Kip *>(kip_page);
      kip->mem_info = Zv::Kip::Mem_descs_offset << 16 | 8;
      kip->mem_descs()[0] = Zv::Kip::Mem_desc(Heap_phys, Heap_phys + Heap_size - 1,
                                              Zv::Kip::Mem_desc::Conventional);
      // heap_mem has to be set before the allocator is constructed, because map_heap, which is
      // passed in, computes from it.
      heap_mem = static_cast<unsigned char *>(std::aligned_alloc(2U << 20, Heap_size));
      Pmem_window::reset();
      a = new (storage) Kmem_alloc(kip, map_heap, reinterpret_cast<Address>(heap_mem));
    }
  return a;
}

void setup(unsigned n)
{
  Proc::fake = Proc::Fake_cpu{};
  fake_kip()->set_clock_us(0);

  // Areas of their own for all CPUs, kept while nobody resets them.
  static Smword areas[Per_cpu_data::Max_areas];
  static bool have_areas;
  bool intact = have_areas;
  for (unsigned cpu = 0; cpu < Per_cpu_data::Max_areas; ++cpu)
    intact = intact && Per_cpu_data::valid(cpu) && Per_cpu_data::offset(cpu) == areas[cpu];
  // One invalid or moved area is enough to rebuild all of them, for instance after a test that
  // reset the offsets itself.
  if (!intact)
    {
      // The areas come from the simulated heap, which therefore stands in as the kernel's
      // allocator during this loop.
      Kmem_alloc *saved = Kmem_alloc::_alloc;
      Kmem_alloc::_alloc = heap();
      Per_cpu_data::reset_offsets();
      for (unsigned cpu = 0; cpu < Per_cpu_data::Max_areas; ++cpu)
        {
          EXPECT_TRUE(Per_cpu_data::alloc(cpu));
          areas[cpu] = Per_cpu_data::offset(cpu);
        }
      Kmem_alloc::_alloc = saved;
      have_areas = true;
    }
  for (unsigned cpu = 0; cpu < Per_cpu_data::Max_areas; ++cpu)
    reset_cpu(cpu);

  // For n = 3 the mask is (1 << 3) - 1 = 7, which is CPUs 0 to 2.
  Cpu::set_online_mask((Mword(1) << n) - 1);
  Rcu::init_global();
  switches.clear();
  ipis.clear();
  on_switch = nullptr;
  set_current(nullptr);
}

void teardown()
{
  on_switch = nullptr;
  set_current(nullptr);
  for (Sim_context *c : contexts)
    {
      // The context was built by placement new on aligned_alloc memory, so destructor and free()
      // are separate steps; delete would not match.
      c->~Sim_context();
      std::free(c);
    }
  contexts.clear();
  Cpu::set_online_mask(1);
}

Sim_context *make_context(unsigned home, unsigned prio, Mword state)
{
  void *b = std::aligned_alloc(Config::Thread_block_size, Config::Thread_block_size);
  std::memset(b, 0, Config::Thread_block_size);
  Sim_context *c = new (b) Sim_context();
  c->set_home_cpu(home);
  c->set_cpu(home);
  c->set_kernel_sp(reinterpret_cast<Mword>(b) + Config::Thread_block_size - 80);
  c->own_sched()->set_prio(prio);
  c->state_add(state, false);
  contexts.push_back(c);
  return c;
}

Sim_context *make_kernel_context(unsigned cpu)
{
  Sim_context *k = make_context(cpu, 0);
  Context::set_kernel_context(cpu, k);
  set_current(k);
  Ready_queue &rq = Sched_context::rq.cpu(cpu);
  rq.ready_enqueue(k->sched());
  rq.set_current_sched(k->sched());
  return k;
}

}

void Ipi::send(unsigned cpu, Message m) { Sim::ipis.push_back({cpu, m}); }

// The switch of a simulated CPU: the target runs the hook and hands the
// CPU back at once.
void Context::switch_cpu(Context *t)
{
  // Recorded before the hook runs, so a hook finds its own switch as the last entry and a nested
  // switch is appended after it.
  Sim::switches.push_back({this, t});
  switched_from(this);
  set_current(t);
  if (Sim::on_switch)
    Sim::on_switch(this, t);
  switched_from(t);
  set_current(this);
}
