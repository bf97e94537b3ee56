// The kernel's initial objects driven from the root task's slot, with the
// kernel test pager: the virtual log (text out, keys in, its one pin), the
// interrupt-controller object (info, what user level may not touch of the
// kernel's own interrupts), the scheduler object (info, a thread moved to
// another CPU, idle times) and, last, power off through platform control.
// One line per case ("KT: <name> ok|FAIL ..."), markers for the board test
// ("KO: ...").

#include <stdint.h>

#include <zv/cap_selector.h>
#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/invoke.h>
#include <zv/ipc_error.h>
#include <zv/ipc_timeout.h>
#include <zv/map_item.h>
#include <zv/protocols.h>

#include "ktest_out.h"
#include "ktest_sys.h"

using namespace Ktest;

namespace {

using Zv::Msg_tag;
using Zv::Ipc_timeout_word;

enum : uint32_t
{
  Log = ZV_BASE_LOG_CAP,
  Icu = ZV_BASE_ICU_CAP,
  Sched = ZV_BASE_SCHEDULER_CAP,

  // Slots of this task.
  Irq_a = 0x20, Irq_b = 0x21, Spinner = 0x22,
  Sched_ws = 0x23, Sched_w = 0x24, Spinner_w = 0x25,

  Irq_label = 0x120,
  Hyp_timer_ppi = 26,                  // the kernel's tick
  Uart_spi = 33,                       // the kernel UART's receive interrupt
  Stack_words = 1024,
  Spinner_prio = 200,
};

Msg_tag tag(long label, unsigned words, unsigned items = 0) { return Msg_tag(label, words, items, 0); }

// Receive timeouts: ~1 ms steps (1000 us), ~128 ms, ~8 s.
constexpr uint32_t rcv(Ipc_timeout_word t) { return Ipc_timeout_word::pair(Ipc_timeout_word::never(), t); }
constexpr uint32_t T_1ms = rcv(Ipc_timeout_word::relative(1000, 0));
constexpr uint32_t T_128ms = rcv(Ipc_timeout_word::relative(1000, 7));
constexpr uint32_t T_8s = rcv(Ipc_timeout_word::relative(1000, 13));

void sleep(uint32_t t) { Zv::receive(ZV_INVALID_CAP, t); }

// ------------------------------------------------------------ virtual log

void log_write(char const *s)
{
  uint32_t n = 0;
  char *dst = reinterpret_cast<char *>(&u()->values[2]);
  while (s[n] && n < 244)
    {
      dst[n] = s[n];
      ++n;
    }
  u()->values[0] = 0;
  u()->values[1] = n;
  Zv::send(Log, tag(ZV_PROTO_LOG, 2 + (n + 3) / 4));
}

long log_get_attrs(uint32_t *i, uint32_t *o, uint32_t *l)
{
  u()->values[0] = 3;
  long r = result(Zv::call(Log, tag(ZV_PROTO_LOG, 1)));
  *i = u()->values[1];
  *o = u()->values[2];
  *l = u()->values[3];
  return r;
}

long log_set_attrs(uint32_t i, uint32_t o, uint32_t l)
{
  u()->values[0] = 2;
  u()->values[1] = i;
  u()->values[2] = o;
  u()->values[3] = l;
  return result(Zv::call(Log, tag(ZV_PROTO_LOG, 4)));
}

// Keys waiting in the ring, at most max of them into buf; the count, with
// bit 31 when the ring ran empty.
uint32_t log_read(char *buf, uint32_t max, uint32_t cap = Log)
{
  u()->values[0] = (max << 16) | 1;
  long r = result(Zv::call(cap, tag(ZV_PROTO_LOG, 1)));
  if (r != 0)
    return uint32_t(r);
  uint32_t const v = u()->values[0];
  char const *src = reinterpret_cast<char const *>(&u()->values[1]);
  for (uint32_t i = 0; i < (v & 0xff) && i < max; ++i)
    buf[i] = src[i];
  return v;
}

bool same(char const *a, char const *b, uint32_t n)
{
  for (uint32_t i = 0; i < n; ++i)
    if (a[i] != b[i])
      return false;
  return true;
}

// ------------------------------------------------------------ IRQs, ICU

long create_irq(uint32_t slot)
{
  u()->values[0] = uint32_t(ZV_PROTO_IRQ_SENDER);
  return create(ZV_BASE_FACTORY_CAP, slot, tag(ZV_PROTO_FACTORY, 1));
}

// The IRQ in slot sends to this thread with label.
long irq_to_me(uint32_t slot, uint32_t label)
{
  u()->values[0] = 0x10;
  u()->values[1] = label;
  u()->values[2] = ZV_ITEM_MAP;
  u()->values[3] = obj_fp(ZV_BASE_THREAD_CAP >> ZV_CAP_SHIFT);
  return result(Zv::call(sel(slot), tag(ZV_PROTO_KOBJECT, 2, 1)));
}

// ICU bind (0) or unbind (1) of the IRQ in slot at pin.
long icu_bind(uint32_t icu, uint32_t op, uint32_t pin, uint32_t slot)
{
  u()->values[0] = op;
  u()->values[1] = pin;
  u()->values[2] = ZV_ITEM_MAP;
  u()->values[3] = obj_fp(slot);
  return result(Zv::call(icu, tag(ZV_PROTO_IRQ, 2, 1)));
}

long icu_info(uint32_t icu, uint32_t *mr)
{
  u()->values[0] = 2;
  long r = result(Zv::call(icu, tag(ZV_PROTO_IRQ, 1)));
  for (int i = 0; i < 3; ++i)
    mr[i] = u()->values[i];
  return r;
}

// Mask (5) or unmask (4): no answer, so a send.
void icu_mask(uint32_t icu, uint32_t op, uint32_t pin)
{
  u()->values[0] = op;
  u()->values[1] = pin;
  Zv::send(icu, tag(ZV_PROTO_IRQ, 2));
}

// The tick still drives timeouts: a 1 ms receive timeout ends.
bool tick_alive()
{
  Zv::Ipc_result r = Zv::receive(ZV_INVALID_CAP, T_1ms);
  return r.tag.has_error() && (u()->error & 0x1f) == (Zv::Ipc_error::Rcv_timeout & 0x1f);
}

// ------------------------------------------------------------ scheduler

long sched_info(uint32_t word, uint32_t *mr)
{
  u()->values[0] = 0;
  u()->values[1] = word;
  long r = result(Zv::call(Sched, tag(ZV_PROTO_SCHEDULER, 2)));
  for (int i = 0; i < 3; ++i)
    mr[i] = u()->values[i];
  return r;
}

long idle_time(unsigned cpu, uint64_t *us)
{
  u()->values[0] = 2;
  u()->values[1] = 0;
  u()->values[2] = 1u << cpu;
  long r = result(Zv::call(Sched, tag(ZV_PROTO_SCHEDULER, 3)));
  *us = u()->values[0] | uint64_t(u()->values[1]) << 32;
  return r;
}

long run_on(uint32_t sched, uint32_t thread, uint32_t cpus, unsigned prio,
            unsigned words = 5)
{
  u()->values[0] = 1;
  u()->values[1] = 0;
  u()->values[2] = cpus;
  u()->values[3] = prio;
  for (unsigned i = 4; i < words; ++i)
    u()->values[i] = 0;
  if (words + 2 <= Zv::Utcb::Max_words)
    {
      u()->values[words] = ZV_ITEM_MAP;
      u()->values[words + 1] = obj_fp(thread);
    }
  return result(Zv::call(sched, tag(ZV_PROTO_SCHEDULER, words, 1)));
}

uint32_t volatile spins;
uint32_t volatile spin_stop;
uint32_t spinner_stack[Stack_words] __attribute__((aligned(8)));

// Spins from a message on until told to stop, then waits for the next.
extern "C" void spinner()
{
  for (;;)
    {
      Zv::wait();
      while (!spin_stop)
        spins = spins + 1;
    }
}

// ------------------------------------------------------------ the cases

unsigned passed, total;

bool kt(char const *name, bool ok, char const *what = "", uint32_t got = 0)
{
  ++total;
  passed += ok;
  return check(name, ok, what, got);
}

void vlog_cases()
{
  log_write("KO: vlog says hello\nKO: second line\n");

  uint32_t i, o, l;
  long r = log_get_attrs(&i, &o, &l);
  kt("vlog default attributes", r == 0 && i == 0x100 && o == 4 && l == 8, "flags", o);
  r = log_set_attrs(0x100, 0, 8);
  log_get_attrs(&i, &o, &l);
  kt("vlog output flags keep ONLCR", r == 0 && o == 4, "oflags", o);

  // Without the write right no key is read.
  long c = copy_cap(Log >> ZV_CAP_SHIFT, 0x30, ZV_CAP_FPAGE_RS);
  char buf[64];
  uint32_t v = log_read(buf, sizeof(buf), sel(0x30));
  kt("vlog read needs W", c == 0 && long(int32_t(v)) == -ZV_EPERM, "got", v);

  v = log_read(buf, 0);
  kt("vlog read of nothing", v == 0x80000000, "got", v);

  uint32_t mr[3];
  r = icu_info(Log, mr);
  kt("vlog pin info", r == 0 && mr[0] == 0 && mr[1] == 1 && mr[2] == 0, "mr1", mr[1]);

  // One IRQ on the pin; a second is refused and cannot unbind the first.
  r = icu_bind(Log, 0, 0, Irq_a);
  kt("vlog pin bind", r == 0, "got", uint32_t(r));
  r = icu_bind(Log, 0, 0, Irq_b);
  kt("vlog pin busy", r == -ZV_EINVAL, "got", uint32_t(r));
  r = icu_bind(Log, 1, 0, Irq_b);
  long again = icu_bind(Log, 0, 0, Irq_b);
  kt("vlog unbind of another irq", r == 0 && again == -ZV_EINVAL, "got", uint32_t(again));

  // Keys typed on the console: the bound IRQ tells, the read gets them
  // with the carriage return turned into a line feed.
  out << "KO: send keys\n";
  Zv::Ipc_result ir = Zv::receive(sel(Irq_a), T_8s);
  kt("vlog irq on keys", !ir.tag.has_error() && ir.label == Irq_label, "label", ir.label);
  char keys[16];
  uint32_t got = 0;
  for (unsigned tries = 0; tries < 40 && got < 4; ++tries)
    {
      v = log_read(keys + got, sizeof(keys) - got);
      got += v & 0xff;
      if (got < 4)
        sleep(T_128ms);
    }
  kt("vlog keys", got == 4 && same(keys, "zv!\n", 4), "count", got);
  if (got == 4)
    {
      keys[3] = 0;
      out << "KO: keys " << keys << "\n";
    }
  r = icu_bind(Log, 1, 0, Irq_a);
  again = icu_bind(Log, 0, 0, Irq_b);
  kt("vlog unbind", r == 0 && again == 0, "got", uint32_t(again));
}

void icu_cases()
{
  uint32_t mr[3];
  long r = icu_info(Icu, mr);
  // Bit 31: there are MSIs.
  kt("icu info", r == 0 && bool(mr[0] & 0x80000000) == (mr[2] != 0) && mr[1] > 32, "mr0", mr[0]);
  out << "KO: icu irqs " << mr[1] << " msis " << mr[2] << "\n";

  // The kernel's own lines stay as they are.
  r = icu_bind(Icu, 0, Hyp_timer_ppi, Irq_b);
  kt("icu bind of the tick refused", r == -ZV_EINVAL, "got", uint32_t(r));
  r = icu_bind(Icu, 1, Hyp_timer_ppi, Irq_b);
  kt("icu unbind of the tick", r == 0 && tick_alive(), "got", uint32_t(r));
  icu_mask(Icu, 5, Hyp_timer_ppi);
  icu_mask(Icu, 5, Uart_spi);
  kt("icu mask of the tick", tick_alive());

  // A software interrupt line of user level can be bound and unbound.
  r = icu_bind(Icu, 0, 15, Irq_b);
  long u1 = icu_bind(Icu, 1, 15, Irq_b);
  kt("icu bind sgi", r == 0 && u1 == 0, "got", uint32_t(r));

  // Platform control: no suspend, shutdown wants exactly two words.
  u()->values[0] = 0;
  r = result(Zv::call(Icu, tag(0, 1)));
  kt("pfc suspend", r == -ZV_EBUSY, "got", uint32_t(r));
  u()->values[0] = 1;
  u()->values[1] = 0;
  u()->values[2] = 0;
  r = result(Zv::call(Icu, tag(0, 3)));
  kt("pfc shutdown with three words", r == -ZV_EINVAL, "got", uint32_t(r));
}

void sched_cases(unsigned *ncpus)
{
  uint32_t mr[3];
  settled_cpu_mask();
  long r = sched_info(0, mr);
  kt("sched info", r == 0 && mr[1] == 16 && mr[2] == 2, "mr1", mr[1]);
  out << "KO: sched cpus " << Hex{mr[0]} << "\n";
  *ncpus = __builtin_popcount(mr[0]);
  r = sched_info(16, mr);
  kt("sched info offset 16", r == -ZV_ERANGE, "got", uint32_t(r));

  uint64_t t0;
  r = idle_time(0, &t0);
  sleep(T_128ms);
  uint64_t t1;
  idle_time(0, &t1);
  kt("idle time grows", r == 0 && t1 > t0 + 50000, "delta", uint32_t(t1 - t0));
  r = idle_time(5, &t1);
  kt("idle time of no cpu", *ncpus > 5 || r == -ZV_EINVAL, "got", uint32_t(r));

  // Rights: the S right on the scheduler and on the thread.
  bool ok = start_thread(Spinner, 1, 0xffff0000 + 0x200, spinner, spinner_stack + Stack_words)
            && copy_cap(Sched >> ZV_CAP_SHIFT, Sched_w, ZV_CAP_FPAGE_RW) == 0
            && copy_cap(Spinner, Spinner_w, ZV_CAP_FPAGE_RW) == 0;
  kt("spinner", ok);
  r = run_on(sel(Sched_w), Spinner, 1, 1);
  kt("run thread needs S on the scheduler", r == -ZV_EPERM, "got", uint32_t(r));
  r = run_on(Sched, Spinner_w, 1, 1);
  kt("run thread needs S on the thread", r == -ZV_EPERM, "got", uint32_t(r));
  // Items past MR62 are refused; a long parameter list is fine.
  r = run_on(Sched, Spinner, 1, 1, 62);
  kt("run thread item past mr62", r == -2000 - 8, "got", uint32_t(r));
  r = run_on(Sched, Spinner, 1, 1, 61);
  kt("run thread item at mr61", r == 0, "got", uint32_t(r));

  if (*ncpus < 2)
    return;

  // Moved to CPU 1 at a priority above ours: it spins there while this
  // thread goes on, and CPU 1 idles no longer.
  spin_stop = 0;
  spins = 0;
  uint64_t a0, b0, a1, b1;
  idle_time(1, &a0);
  idle_time(*ncpus - 1, &b0);
  r = run_on(Sched, Spinner, 1u << 1, Spinner_prio);
  Zv::send(sel(Spinner), tag(0x4200, 0));
  sleep(T_128ms);
  uint32_t const s1 = spins;
  idle_time(1, &a1);
  idle_time(*ncpus - 1, &b1);
  kt("thread runs on cpu 1", r == 0 && s1 > 1000, "spins", s1);
  kt("cpu 1 busy", a1 - a0 < 30000, "idle", uint32_t(a1 - a0));
  kt("last cpu idle", b1 - b0 > 60000, "idle", uint32_t(b1 - b0));
  out << "KO: moved to cpu 1, idle " << uint32_t(a1 - a0) << " us there, "
      << uint32_t(b1 - b0) << " us on cpu " << *ncpus - 1 << "\n";
  spin_stop = 1;
  sleep(T_1ms);
}

}

int main(uint32_t)
{
  init_out();
  out << "KO: start\n";

  // The initial objects at their slots, the debugger object at 10; 8, 9
  // and 11 stay empty.
  kt("initial objects", cap_valid(Log) == 1 && cap_valid(Icu) == 1 && cap_valid(Sched) == 1
                        && cap_valid(ZV_BASE_DEBUGGER_CAP) == 1 && cap_valid(sel(8)) == 0
                        && cap_valid(sel(9)) == 0 && cap_valid(sel(11)) == 0);
  kt("irq senders", create_irq(Irq_a) == 0 && create_irq(Irq_b) == 0
                     && irq_to_me(Irq_a, Irq_label) == 0);
  // The kernel's tick and UART lines are tried first: the keys read
  // later show that the UART's interrupt still works.
  unsigned ncpus = 1;
  icu_cases();
  vlog_cases();
  sched_cases(&ncpus);

  out << "KO: done " << passed << "/" << total << "\n";
  out << "KO: power off\n";
  u()->values[0] = 1;
  u()->values[1] = 0;
  long r = result(Zv::call(Icu, tag(0, 2)));
  out << "KO: FAIL still running after power off, " << Hex{uint32_t(r)} << "\n";
  return 0;
}
