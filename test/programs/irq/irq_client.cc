// IRQ objects and semaphores, in the root task's slot with the test pager:
// software-triggered IRQs wake the main thread and a thread on another
// CPU with the object's label; the PL011's receive interrupt, attached
// through the interrupt controller, wakes the main thread and stays
// masked until unmasked; on a GIC with MSIs, an MSI written to the
// interrupt translation service's register (standing for a device) wakes
// a thread, and threads on several CPUs bind, route and unbind MSIs at the
// same time; semaphores counted up by IRQ triggers and down by waiters,
// with timeout, cancel and deletion. One line per case.

#include <stdint.h>

#include <zv/cap_selector.h>
#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/invoke.h>
#include <zv/ipc_error.h>
#include <zv/map_item.h>
#include <zv/protocols.h>

#include "ktest_out.h"
#include "ktest_sys.h"

using namespace Ktest;

namespace {

using Zv::Ipc_error;
using Zv::Msg_tag;

enum : uint32_t
{
  Irq_a = 0x30, Irq_weak = 0x31, Irq_w = 0x32, Irq_u = 0x33,
  Sem_a = 0x34, Sem_w = 0x35,
  Worker_irq = 0x38, Worker_sem = 0x39,
  Irq_m = 0x3a, Msi_irq = 0x40, Msi_thread = 0x44,   // 3 each
  Stack_words = 1024,
  Pl011_irq = 33,                      // SPI 1
  Uart_dr = 0x00, Uart_fr = 0x18, Uart_imsc = 0x38, Uart_icr = 0x44,
  Fr_rxfe = 0x10, Int_rx = 0x10, Int_rt = 0x40,
  Op_bind = 0x10, Op_detach = 1, Op_unmask = 0,
  Icu_info = 2, Icu_msi_info = 3, Msi_bit = 0x80000000, Msi_pin = 3,
  Its_translater = 0x08090040,         // QEMU virt's ITS
  Rounds = 100, Msi_workers = 3, Msi_rounds = 100,
};

uint32_t const Rcv_zero = 0x400;

Msg_tag tag(long label, unsigned words = 0, unsigned items = 0)
{ return Msg_tag(label, words, items, 0); }

uint32_t err() { return u()->error; }

volatile uint32_t *uart(uint32_t reg)
{ return reinterpret_cast<volatile uint32_t *>(Uart_base + reg); }

// ---------------------------------------------------------- kernel objects

long create_kind(uint32_t slot, long kind)
{
  u()->values[0] = uint32_t(kind);
  return create(ZV_BASE_FACTORY_CAP, slot, tag(ZV_PROTO_FACTORY, 1));
}

long bind_irq(uint32_t irq, uint32_t thread_sel, uint32_t label, unsigned words = 2)
{
  u()->values[0] = Op_bind;
  u()->values[1] = label;
  u()->values[words] = ZV_ITEM_MAP;
  u()->values[words + 1] = Zv_fpage::obj(thread_sel >> ZV_CAP_SHIFT, 0, ZV_CAP_FPAGE_RWS).raw();
  return result(Zv::call(sel(irq), tag(ZV_PROTO_KOBJECT, words, 1)));
}

long detach_irq(uint32_t irq)
{
  u()->values[0] = Op_detach;
  return result(Zv::call(sel(irq), tag(ZV_PROTO_IRQ_SENDER, 1)));
}

// The hit as hardware would raise it; no reply.
long trigger(uint32_t irq) { return result(Zv::send(sel(irq), tag(ZV_PROTO_IRQ))); }

long icu(uint32_t op, uint32_t irq, uint32_t nr)
{
  u()->values[0] = op;
  u()->values[1] = nr;
  u()->values[2] = ZV_ITEM_MAP;
  u()->values[3] = obj_fp(irq);
  return result(Zv::call(ZV_BASE_ICU_CAP, tag(ZV_PROTO_IRQ, 2, 1)));
}

// A down: 0, or -2000 minus the IPC error.
long down(uint32_t sem, uint32_t timeout = Rcv_zero)
{
  u()->values[0] = 0;
  return result(Zv::call(sel(sem), tag(ZV_PROTO_SEMAPHORE, 1), timeout));
}

// What a receive of an IRQ got: its label, or -2000 minus the error.
long irq_label(Zv::Ipc_result r)
{
  if (r.tag.has_error())
    return -2000 - long(err() & 0x1f);
  return r.tag.raw() == 0 ? long(r.label) : -1;
}

// ----------------------------------------------------------------- workers

struct Report
{
  uint32_t n;
  uint32_t tag, label, error;
};

Report irq_rep, sem_rep;

uint32_t stack_irq[Stack_words] __attribute__((aligned(8)));
uint32_t stack_sem[Stack_words] __attribute__((aligned(8)));

void report(Report *r, Zv::Ipc_result res)
{
  r->tag = res.tag.raw();
  r->label = res.label;
  r->error = res.tag.has_error() ? err() : 0;
  __atomic_add_fetch(&r->n, 1, __ATOMIC_RELEASE);
}

// Waits for its IRQ again and again.
extern "C" void irq_worker()
{
  for (;;)
    report(&irq_rep, Zv::receive(sel(Irq_w)));
}

// Three downs without a timeout, then nothing.
extern "C" void sem_worker()
{
  for (int i = 0; i < 3; ++i)
    {
      u()->values[0] = 0;
      report(&sem_rep, Zv::call(sel(Sem_w), tag(ZV_PROTO_SEMAPHORE, 1)));
    }
  for (;;)
    Zv::receive(sel(Worker_sem));
}

// Until the report counts n, at most about a second.
bool await(Report *r, uint32_t n)
{
  for (int i = 0; i < 1000; ++i)
    {
      if (__atomic_load_n(&r->n, __ATOMIC_ACQUIRE) >= n)
        return true;
      sleep_us(1000);
    }
  return false;
}

unsigned passed, total;

void expect(char const *name, bool ok, char const *what = "", uint32_t got = 0)
{
  ++total;
  if (check(name, ok, what, got))
    ++passed;
}

void expect_eq(char const *name, long got, long want)
{ expect(name, got == want, "got", uint32_t(got)); }

// MSI information of the interrupt controller for the MSI irq of device
// dev at ITS its; mr: address low and high word, data.
long msi_info(uint32_t irq, uint32_t dev, uint32_t its, uint32_t *mr)
{
  u()->values[0] = Icu_msi_info;
  u()->values[1] = irq;
  u()->values[2] = dev;
  u()->values[3] = its;
  long const r = result(Zv::call(ZV_BASE_ICU_CAP, tag(ZV_PROTO_IRQ, 4)));
  for (unsigned i = 0; i < 3; ++i)
    mr[i] = r >= 0 ? u()->values[i] : 0;
  return r;
}

// The device: writes the MSI's data to its address.
void raise_msi(uint32_t const *mr) { *reinterpret_cast<volatile uint32_t *>(mr[0]) = mr[2]; }

void unmask_irq(uint32_t irq)
{
  u()->values[0] = Op_unmask;
  Zv::send(sel(irq), tag(ZV_PROTO_IRQ, 1));
}

// Each worker attaches its MSI, asks for its message, unmasks, raises it
// and waits for it, then detaches it again, round after round. The MSI
// arrives on CPU 0, where the interrupt controller routes it, and moves
// to the worker's CPU.
Report msi_rep[Msi_workers];
uint32_t msi_stacks[Msi_workers][Stack_words] __attribute__((aligned(8)));

void msi_loop(unsigned w)
{
  uint32_t const irq = Msi_irq + w, nr = Msi_bit | (8 + w);
  Report *r = &msi_rep[w];
  for (unsigned i = 0; i < Msi_rounds; ++i)
    {
      uint32_t mr[3];
      long const a = icu(0, irq, nr);
      long const m = a ? 0 : msi_info(nr, 0, 0, mr);
      long l = -1;
      if (!a && !m)
        {
          unmask_irq(irq);
          raise_msi(mr);
          l = irq_label(Zv::receive(sel(irq), timeout_us(3000000)));
        }
      long const d = icu(1, irq, nr);
      if (a || m || l != long(0x7770 + w) || d)
        {
          r->error = a ? 1 : m ? 2 : d ? 4 : 3;
          r->label = uint32_t(l);
          break;
        }
      __atomic_add_fetch(&r->n, 1, __ATOMIC_RELEASE);
    }
  __atomic_store_n(&r->tag, 1, __ATOMIC_RELEASE);
  for (;;)
    Zv::receive(sel(Msi_thread + w));
}

template<unsigned W>
void msi_worker() { msi_loop(W); }

void (*const msi_entries[Msi_workers])() = {msi_worker<0>, msi_worker<1>, msi_worker<2>};

// ------------------------------------------------------------------ cases

void irq_cases(unsigned cpu)
{
  long const timeout = -2000 - long(Ipc_error::Rcv_timeout);
  expect_eq("irq create", create_kind(Irq_a, ZV_PROTO_IRQ_SENDER), 0);
  expect_eq("irq detach unbound", detach_irq(Irq_a), -ZV_ENOENT);
  expect_eq("irq bind", bind_irq(Irq_a, ZV_BASE_THREAD_CAP, 0x1230), 0);
  expect_eq("irq nothing pending", irq_label(Zv::receive(sel(Irq_a), Rcv_zero)), timeout);

  trigger(Irq_a);
  expect_eq("irq trigger", irq_label(Zv::receive(sel(Irq_a), Rcv_zero)), 0x1230);
  expect_eq("irq trigger and wait",
            irq_label(Zv::invoke(sel(Irq_a) | ZV_SYSF_CALL, tag(ZV_PROTO_IRQ), Rcv_zero)),
            0x1230);

  trigger(Irq_a);
  trigger(Irq_a);
  trigger(Irq_a);
  long const first = irq_label(Zv::receive(sel(Irq_a), Rcv_zero));
  long const second = irq_label(Zv::receive(sel(Irq_a), Rcv_zero));
  expect("irq hits coalesce", first == 0x1230 && second == timeout, "second", uint32_t(second));

  expect_eq("irq bind item past mr62", bind_irq(Irq_a, ZV_BASE_THREAD_CAP, 0x99, 62),
            -2000 - long(Ipc_error::Snd_overflow));
  expect_eq("irq bind not a thread", bind_irq(Irq_a, ZV_BASE_FACTORY_CAP, 0x99), -ZV_EINVAL);

  // A capability without S: detach refused, the label kept.
  copy_cap(Irq_a, Irq_weak, ZV_CAP_FPAGE_RW);
  expect_eq("irq detach without s", detach_irq(Irq_weak), -ZV_EPERM);
  trigger(Irq_a);
  expect_eq("irq label kept", irq_label(Zv::receive(sel(Irq_a), Rcv_zero)), 0x1230);

  expect_eq("irq detach", detach_irq(Irq_a), 0);
  trigger(Irq_a);
  expect_eq("irq unbound hit dropped", irq_label(Zv::receive(sel(Irq_a), Rcv_zero)), timeout);
  expect_eq("irq rebind", bind_irq(Irq_a, ZV_BASE_THREAD_CAP, 0x1231), 0);
  trigger(Irq_a);
  expect_eq("irq after rebind", irq_label(Zv::receive(sel(Irq_a), Rcv_zero)), 0x1231);
  expect_eq("irq delete", drop_cap(Irq_a) == 0 && drop_cap(Irq_weak) == 0, 1);

  // A thread waiting on another CPU.
  bool const started = create_kind(Irq_w, ZV_PROTO_IRQ_SENDER) == 0
                       && start_on(Worker_irq, 1, irq_worker, stack_irq + Stack_words, cpu)
                       && bind_irq(Irq_w, sel(Worker_irq), 0x4440) == 0;
  expect("irq waiter start", started);
  if (!started)
    return;
  unsigned good = 0;
  uint32_t last = 0;
  for (uint32_t i = 0; i < Rounds; ++i)
    {
      trigger(Irq_w);
      if (!await(&irq_rep, i + 1))
        break;
      last = irq_rep.error ? irq_rep.error | 0x80000000 : irq_rep.label;
      if (irq_rep.tag != 0 || irq_rep.label != 0x4440)
        break;
      ++good;
    }
  expect("irq wakes waiter", good == Rounds, "last", last);
  expect_eq("irq waiter rounds", long(good), long(Rounds));
}

void uart_cases()
{
  long const timeout = -2000 - long(Ipc_error::Rcv_timeout);
  bool ok = create_kind(Irq_u, ZV_PROTO_IRQ_SENDER) == 0
            && bind_irq(Irq_u, ZV_BASE_THREAD_CAP, 0x5550) == 0;
  long const b = icu(0, Irq_u, Pl011_irq);
  expect("uart irq attach", ok && b == 0, "bind", uint32_t(b));
  if (!ok || b)
    return;

  while (!(*uart(Uart_fr) & Fr_rxfe))
    (void)*uart(Uart_dr);
  *uart(Uart_icr) = Int_rx | Int_rt;
  *uart(Uart_imsc) |= Int_rx | Int_rt;

  // Unmask and wait in one call.
  out << "IRQ: key 1?\n";
  u()->values[0] = Op_unmask;
  long const l1 = irq_label(Zv::invoke(sel(Irq_u) | ZV_SYSF_CALL, tag(ZV_PROTO_IRQ, 1),
                                       timeout_us(10000000)));
  uint32_t c1 = 0;
  while (!(*uart(Uart_fr) & Fr_rxfe))
    c1 = *uart(Uart_dr) & 0xff;
  expect("uart irq wakes", l1 == 0x5550 && c1 == 'a', "label", uint32_t(l1));

  // Masked since the hit: a second key raises no message.
  out << "IRQ: key 2?\n";
  long const l2 = irq_label(Zv::receive(sel(Irq_u), timeout_us(300000)));
  expect_eq("uart irq masked", l2, timeout);

  u()->values[0] = Op_unmask;
  long const l3 = irq_label(Zv::invoke(sel(Irq_u) | ZV_SYSF_CALL, tag(ZV_PROTO_IRQ, 1),
                                       timeout_us(10000000)));
  uint32_t c3 = 0;
  while (!(*uart(Uart_fr) & Fr_rxfe))
    c3 = *uart(Uart_dr) & 0xff;
  expect("uart irq after unmask", l3 == 0x5550 && c3 == 'b', "char", c3);

  *uart(Uart_imsc) &= ~uint32_t(Int_rx | Int_rt);
  expect_eq("uart irq unbind", icu(1, Irq_u, Pl011_irq), 0);
  expect_eq("uart irq delete", drop_cap(Irq_u), 0);
}

void msi_cases(unsigned ncpus)
{
  long const timeout = -2000 - long(Ipc_error::Rcv_timeout);
  u()->values[0] = Icu_info;
  result(Zv::call(ZV_BASE_ICU_CAP, tag(ZV_PROTO_IRQ, 1)));
  uint32_t const msis = u()->values[2];
  out << "IRQ: msis " << msis << "\n";
  uint32_t mr[3];
  if (!msis)
    {
      expect_eq("msi info without msis", msi_info(Msi_bit, 0, 0, mr), -ZV_ENOSYS);
      return;
    }

  bool ok = create_kind(Irq_m, ZV_PROTO_IRQ_SENDER) == 0
            && bind_irq(Irq_m, ZV_BASE_THREAD_CAP, 0x6660) == 0;
  long const b = icu(0, Irq_m, Msi_bit | Msi_pin);
  expect("msi attach", ok && b == 0, "bind", uint32_t(b));
  if (!ok || b)
    return;
  expect_eq("msi attach beyond the msis", icu(0, Irq_m, Msi_bit | msis), -ZV_EINVAL);
  expect_eq("msi attach again", icu(0, Irq_m, Msi_bit | Msi_pin), 0);
  expect_eq("msi info of no its", msi_info(Msi_bit | Msi_pin, 0, 1, mr), -ZV_ERANGE);
  expect_eq("msi info beyond the msis", msi_info(Msi_bit | msis, 0, 0, mr), -ZV_ERANGE);
  expect_eq("msi info of a wire", msi_info(Msi_pin, 0, 0, mr), -ZV_ERANGE);
  long const r = msi_info(Msi_bit | Msi_pin, 0, 0, mr);
  expect("msi info", r == 0 && mr[0] == Its_translater && mr[1] == 0 && mr[2] == Msi_pin,
         "addr", mr[0]);
  if (r)
    return;

  // Masked since the attach: the MSI waits until it is unmasked.
  raise_msi(mr);
  expect_eq("msi masked", irq_label(Zv::receive(sel(Irq_m), timeout_us(30000))), timeout);
  u()->values[0] = Op_unmask;
  expect_eq("msi kept while masked",
            irq_label(Zv::invoke(sel(Irq_m) | ZV_SYSF_CALL, tag(ZV_PROTO_IRQ, 1),
                                 timeout_us(3000000))), 0x6660);
  raise_msi(mr);
  expect_eq("msi wakes", irq_label(Zv::receive(sel(Irq_m), timeout_us(3000000))), 0x6660);

  // Two before the receive: one message, and the MSI is on again after it.
  raise_msi(mr);
  raise_msi(mr);
  sleep_us(10000);
  long const first = irq_label(Zv::receive(sel(Irq_m), Rcv_zero));
  long const second = irq_label(Zv::receive(sel(Irq_m), Rcv_zero));
  expect("msi hits coalesce", first == 0x6660 && second == timeout, "second", uint32_t(second));
  raise_msi(mr);
  expect_eq("msi after coalescing", irq_label(Zv::receive(sel(Irq_m), timeout_us(3000000))),
            0x6660);

  // Detached: the translation is gone.
  expect_eq("msi detach", icu(1, Irq_m, Msi_bit | Msi_pin), 0);
  raise_msi(mr);
  expect_eq("msi detached raises nothing",
            irq_label(Zv::receive(sel(Irq_m), timeout_us(30000))), timeout);
  expect_eq("msi delete", drop_cap(Irq_m), 0);

  // Workers on the other CPUs (on CPU 0 when it is the only one).
  unsigned const n = ncpus > 1 ? (ncpus - 1 < Msi_workers ? ncpus - 1 : unsigned(Msi_workers)) : 1;
  bool started = true;
  for (unsigned w = 0; w < n && started; ++w)
    {
      uint32_t const t = Msi_thread + w;
      uint32_t const utcb = reinterpret_cast<uint32_t>(u()) + (3 + w) * sizeof(Zv::Utcb);
      started = create_kind(Msi_irq + w, ZV_PROTO_IRQ_SENDER) == 0 && create_thread(t) == 0
                && control_bind(t, 1, utcb) == 0 && bind_irq(Msi_irq + w, sel(t), 0x7770 + w) == 0
                && ex_regs(sel(t), 0, reinterpret_cast<uint32_t>(msi_entries[w]),
                           reinterpret_cast<uint32_t>(msi_stacks[w] + Stack_words)) == 0
                && run_on(t, ncpus > 1 ? 1 + w : 0);
    }
  expect("msi workers start", started);
  if (!started)
    return;
  bool done = true;
  for (unsigned w = 0; w < n; ++w)
    {
      for (int i = 0; i < 3000 && !__atomic_load_n(&msi_rep[w].tag, __ATOMIC_ACQUIRE); ++i)
        sleep_us(10000);
      Report const &rep = msi_rep[w];
      if (rep.n != Msi_rounds)
        out << "IRQ: msi worker " << w << " failed in round " << rep.n << ", step "
            << rep.error << ", label " << Hex{rep.label} << "\n";
      done = done && rep.n == Msi_rounds;
    }
  expect("msi workers rounds", done);
}

void sem_cases(unsigned cpu)
{
  long const timeout = -2000 - long(Ipc_error::Rcv_timeout);
  expect_eq("sem create", create_kind(Sem_a, ZV_PROTO_SEMAPHORE), 0);
  expect_eq("sem empty", down(Sem_a), timeout);
  for (int i = 0; i < 3; ++i)
    trigger(Sem_a);
  long d[4];
  for (long &x : d)
    x = down(Sem_a);
  expect("sem counts ups", d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == timeout, "fourth",
         uint32_t(d[3]));
  expect_eq("sem timeout", down(Sem_a, timeout_us(20000)), timeout);
  u()->values[0] = 1;
  expect_eq("sem unknown op", result(Zv::call(sel(Sem_a), tag(ZV_PROTO_SEMAPHORE, 1))),
            -ZV_ENOSYS);

  bool const started = create_kind(Sem_w, ZV_PROTO_SEMAPHORE) == 0
                       && start_on(Worker_sem, 2, sem_worker, stack_sem + Stack_words, cpu);
  expect("sem waiter start", started);
  if (!started)
    return;

  // The waiter blocks; an up wakes it.
  sleep_us(20000);
  trigger(Sem_w);
  bool w1 = await(&sem_rep, 1);
  expect("sem up wakes waiter", w1 && sem_rep.tag == 0, "tag", sem_rep.tag);

  sleep_us(20000);
  bool w2 = ex_regs(sel(Worker_sem), 0x10000, ~0U, ~0U) == 0 && await(&sem_rep, 2);
  expect("sem cancel", w2 && sem_rep.error == Ipc_error::Rcv_canceled, "error", sem_rep.error);

  sleep_us(20000);
  bool w3 = drop_cap(Sem_w) == 0 && await(&sem_rep, 3);
  expect("sem deletion", w3 && sem_rep.error == Ipc_error::Snd_not_existent, "error",
         sem_rep.error);
  expect_eq("sem delete", drop_cap(Sem_a), 0);
}

}

int main(uint32_t)
{
  init_out();
  out << "IRQ: start\n";
  unsigned const ncpus = __builtin_popcount(settled_cpu_mask());
  unsigned const cpu = ncpus > 1 ? 1 : 0;
  out << "IRQ: cpus " << ncpus << ", waiters on " << cpu << "\n";

  irq_cases(cpu);
  uart_cases();
  msi_cases(ncpus);
  sem_cases(ncpus > 2 ? 2 : cpu);

  out << "IRQ: done " << passed << "/" << total << "\n";
  return 0;
}
