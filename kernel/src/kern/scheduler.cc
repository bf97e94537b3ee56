/*
 * Answers requests to the scheduler object: which CPUs exist, move a thread, how long a CPU has
 * idled. kinvoke sorts a message by label and opcode and passes it to a handler, which checks the
 * word count before it reads the operands. Cpu_set turns the caller's granularity, offset and
 * bitmap into CPU numbers for run_thread and idle_time. The kernel's object comes from init(), and
 * cpu_online() does nothing before that.
 */
#include "scheduler.h"

#include <new>
#include <stdio.h>
#include <zv/cap_selector.h>
#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/ipc_error.h>

#include "context.h"
#include "cpu.h"
#include "cpu_lock.h"
#include "globals.h"
#include "icu.h"
#include "obj_space.h"
#include "proc.h"
#include "sched_context.h"
#include "task.h"
#include "thread.h"

using Zv::Msg_tag;

namespace {

// Static storage that init() fills by placement new, so no constructor runs before that call and
// the object needs no heap.
alignas(Scheduler) unsigned char sched_storage[sizeof(Scheduler)];
constinit Scheduler *the_scheduler = nullptr;

Msg_tag error(long code) { return Icu::error(code); }

}

// ------------------------------------------------------------ CPU sets

bool Cpu_set::contains(unsigned cpu) const
{
  Mword const o = offset();
  if (cpu < o)
    return false;
  // With g = 1 and offset 2, CPU 5 gives bit (5 - 2) >> 1 = 1. The Map_bits test comes first, as a
  // shift by 32 or more is undefined.
  Mword const bit = (cpu - o) >> granularity();
  return bit < Map_bits && (map & (Mword(1) << bit));
}

unsigned Cpu_set::first_of(Mword mask) const
{
  Mword const o = offset();
  unsigned const g = granularity();
  Unsigned64 cpu = o;
  while (cpu < Cpu_number::Max_cpus)
    {
      Mword const bit = Mword(cpu - o) >> g;
      if (bit >= Map_bits)
        break;
      if (!(map & (Mword(1) << bit)))
        {
          // With g = 2 and offset 0, a clear bit 0 moves the scan from CPU 0 to CPU 4.
          cpu = o + (Unsigned64(bit + 1) << g);      // the whole group
          continue;
        }
      if (mask & (Mword(1) << cpu))
        return unsigned(cpu);
      ++cpu;
    }
  return Cpu_number::Nil;
}

// ------------------------------------------------------------ the object

namespace {
constinit Dyn_type_base const sched_bases[] = {{&Kobject::Type, 0}};
}

constinit Kobject_type const Scheduler::Type{"Sched", sched_bases, 1, sizeof(Scheduler)};

Scheduler::Scheduler() { Initial_kobjects::register_obj(this, Initial_kobjects::Scheduler); }

Scheduler::~Scheduler()
{ printf("WARNING: tried to delete kernel scheduler object.\n         The system is now useless\n"); }

void Scheduler::init()
{
  if (!the_scheduler)
    the_scheduler = new (sched_storage) Scheduler();
}

Scheduler *Scheduler::scheduler() { return the_scheduler; }

void Scheduler::cpu_online()
{
  if (!the_scheduler)
    return;
  Cpu_lock_guard g;
  the_scheduler->hit_bound();
}

Mword Scheduler::info_map(Cpu_set const &s, Mword present)
{
  Mword const o = s.offset();
  unsigned const g = s.granularity();
  Mword map = 0;
  // CPUs of one group share a bit: with g = 1 and offset 0, present 0x5 sets bits 0 and 1, so the
  // map is 0x3.
  for (Mword k = 0; o + k < Cpu_number::Max_cpus; ++k)
    if (present & (Mword(1) << (o + k)))
      map |= Mword(1) << (k >> g);
  return map;
}

unsigned Scheduler::target_cpu(Cpu_set const &s, unsigned home, unsigned current, Mword online,
                               Mword present)
{
  if (home < Cpu_number::Max_cpus && (online & (Mword(1) << home)) && s.contains(home))
    return home;
  // No online test here, since the current CPU is the one running this code. The last resort below
  // takes a present CPU even if it is still offline.
  if (current < Cpu_number::Max_cpus && s.contains(current))
    return current;
  return s.first_of(present);
}

Msg_tag Scheduler::kinvoke(Mword, Mword rights, Kernel_entry_frame *f, Zv::Utcb const *in,
                           Zv::Utcb *out)
{
  Msg_tag const tag = Kobject_helper::tag(f);
  if (tag.label() == Icu::Protocol)
    return icu_invoke(tag, in, out);
  if (tag.label() != Protocol)
    return error(ZV_EBADPROTO);
  // An empty message must stop here, because the opcode is read from word 0 next.
  if (!tag.words())
    return error(ZV_EMSGTOOSHORT);

  switch (in->values[0])
    {
    case Op_info: return info(tag, in, out);
    case Op_run_thread: return run_thread(tag, rights, in, out);
    case Op_idle_time: return idle_time(tag, in, out);
    default: return error(ZV_ENOSYS);
    }
}

Msg_tag Scheduler::info(Msg_tag tag, Zv::Utcb const *in, Zv::Utcb *out)
{
  if (tag.words() < 2 || tag.words() + tag.items() >= 64)
    return error(ZV_EMSGTOOSHORT);
  Cpu_set const s{in->values[1], 0};
  if (s.offset() >= Cpu_number::Max_cpus)
    return error(ZV_ERANGE);
  out->values[0] = info_map(s, Cpu::present_mask());
  out->values[1] = Info_max_cpus;
  out->values[2] = Info_word_2;
  return Msg_tag(0, 3, 0, 0);
}

Msg_tag Scheduler::run_thread(Msg_tag tag, Mword rights, Zv::Utcb const *in, Zv::Utcb *out)
{
  unsigned const w = tag.words();
  if (w < 5 || !tag.items())
    return error(ZV_EINVAL);
  // Moving threads is for holders of the S right, as the first tasks
  // hold the scheduler.
  if (!(rights & ZV_CAP_FPAGE_S))
    return error(ZV_EPERM);

  // The item word and its flexpage both lie in MR0-MR62.
  if (w + 2 > Zv::Utcb::Max_words || !in->values[w]
      || Zv_fpage(in->values[w + 1]).type() != Zv_fpage::Obj)
    {
      out->error = Zv::Ipc_error::Snd_overflow;
      return Msg_tag(Msg_tag::Error);
    }

  Mem_space *const sp = Thread::current_thread()->space();
  if (!sp || sp == Thread::kernel_space())
    return error(ZV_EINVAL);
  Obj_space::Cap const c
    = Task::of(sp)->obj_space()->lookup(Zv_fpage(in->values[w + 1]).address() >> ZV_CAP_SHIFT);
  Thread *t = c.obj ? dyn_cast<Thread>(c.obj) : nullptr;
  if (!t)
    return error(ZV_EINVAL);
  // As for the thread's own scheduling-relevant operations.
  if (!(c.rights & ZV_CAP_FPAGE_S))
    return error(ZV_EPERM);

  // MR1 up to the last untyped word, as far as the record reaches.
  Sched_params p{};
  // Word 0 is the opcode, so a five-word message fills four fields and the others stay 0 from the
  // initialiser.
  Mword const words = w - 1;
  Mword const copy = words < sizeof(p) / sizeof(Mword) ? words : sizeof(p) / sizeof(Mword);
  __builtin_memcpy(&p, &in->values[1], copy * sizeof(Mword));

  if (p.kind < 0)
    {
      // In an extended record the quantum field holds the record's size in bytes. It must fit into
      // the w - 1 words sent, and as it must also be at least 24, w is at least 7 and all six
      // fields came from the message.
      Mword const size = p.quantum;
      if (size > 4 * w - 4)
        return error(ZV_EINVAL);
      if (p.kind != Sched_params::Extended)
        return error(ZV_ERANGE);
      if (size <= 23)
        return error(ZV_EINVAL);
    }

  // The guard keeps this thread on its CPU between reading current_cpu() and posting the
  // migration.
  Cpu_lock_guard g;
  Cpu_set const s{p.own[0], p.own[1]};
  Migration_request const rq{target_cpu(s, t->home_cpu(), current_cpu(), Cpu::online_mask(),
                                        Cpu::present_mask()),
                             &p};
  t->post_migration(&rq);
  return Msg_tag(0, 0, 0, 0);
}

Msg_tag Scheduler::idle_time(Msg_tag tag, Zv::Utcb const *in, Zv::Utcb *out)
{
  if (tag.words() < 3)
    return error(ZV_EMSGTOOSHORT);
  Cpu_set const s{in->values[1], in->values[2]};
  unsigned const cpu = s.offset() < Cpu_number::Max_cpus ? s.first_of(Cpu::online_mask())
                                                          : unsigned(Cpu_number::Nil);
  if (cpu >= Cpu_number::Max_cpus)
    return error(ZV_EINVAL);
  Context const *idle = Context::kernel_context(cpu);
  // A CPU without a kernel context reports 0. The 64-bit time goes out low half first:
  // 0x123456789a becomes 0x3456789a and 0x12.
  Unsigned64 const us = idle ? idle->consumed_time() : 0;
  out->values[0] = Mword(us);
  out->values[1] = Mword(us >> 32);
  return Msg_tag(0, 2, 0, 0);
}
