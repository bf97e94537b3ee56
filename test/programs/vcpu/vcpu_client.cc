// vCPUs, in the root task's slot with the kernel test pager. A plain vCPU
// takes an exception, page faults, an IPC (at once and pending), an IRQ
// object's message and a system-call warning as upcalls and resumes; it
// runs a user task that makes an exception and a page fault and comes
// back. An extended vCPU runs a guest that reads a virtual interrupt
// from its virtual CPU interface (a page on a GICv2, system registers on
// a GICv3) and takes its virtual timer. Any other
// thread's virtual timer is masked and dropped. With more CPUs a racer
// rewrites the saved state's mode while the vCPU resumes. One line per
// case.

#include <stdint.h>

#include <zv/cap_selector.h>
#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/invoke.h>
#include <zv/ipc_error.h>
#include <zv/map_item.h>
#include <zv/protocols.h>
#include <zv/vcpu.h>

#include "ktest_out.h"
#include "ktest_proto.h"
#include "ktest_sys.h"

using namespace Ktest;

using Zv::Msg_tag;
using Zv::Vcpu_state;

extern "C" void vcpu_entry();
extern "C" char guest_page[], guest_user[], guest_gicv2[], guest_gicv3[], guest_spin[];

namespace {

enum : uint32_t
{
  Vcpu1 = 0x20, Vcpu2 = 0x21, Racer = 0x22, Guest1 = 0x23, Guest2 = 0x24, Irq = 0x25,
  Area1 = 0x30000000, Area2 = 0x30001000,      // kernel-user memory of this task
  Guest_data = 0x20000000, Guest_more = 0x21000000, Guest_gicv = 0x2c000000,
  Stack_words = 1024,
  Virq = 42,
  Item_cached = ZV_ITEM_MAP | 0x30,
  Cntv_enable = 1, Cntv_imask = 2, Cntv_istatus = 4,
  Hcr_guest = 0x38003f,                        // the default without TGE
  Racer_rounds = 300,
  Ipc_label = 0x77, Irq_label = 0x9990,
};

uint32_t const Self = ZV_INVALID_CAP;

Msg_tag tag(long label, unsigned words = 0, unsigned items = 0)
{ return Msg_tag(label, words, items, 0); }

unsigned passed, total;

// The main thread prints every line: the vCPUs note their results, and
// main prints them when a vCPU is done.
struct Note
{
  char const *name, *what;
  bool ok;
  uint32_t got;
};
Note notes[64];
unsigned volatile n_notes;

void report(char const *name, bool ok, char const *what = "", uint32_t got = 0)
{
  ++total;
  if (check(name, ok, what, got))
    ++passed;
}

void expect(char const *name, bool ok, char const *what = "", uint32_t got = 0)
{
  if (n_notes < sizeof(notes) / sizeof(notes[0]))
    notes[n_notes] = {name, what, ok, got};
  n_notes = n_notes + 1;
}

void expect_eq(char const *name, long got, long want)
{ expect(name, got == want, "got", uint32_t(got)); }

void report_notes()
{
  unsigned const n = n_notes;
  for (unsigned i = 0; i < n && i < sizeof(notes) / sizeof(notes[0]); ++i)
    report(notes[i].name, notes[i].ok, notes[i].what, notes[i].got);
  report("notes kept", n <= sizeof(notes) / sizeof(notes[0]), "notes", n);
  n_notes = 0;
}

Vcpu_state *area1() { return reinterpret_cast<Vcpu_state *>(Area1); }
Zv::Vcpu_ext_state *area2() { return reinterpret_cast<Zv::Vcpu_ext_state *>(Area2); }

// ------------------------------------------------------------ vCPU calls

long vcpu_control(uint32_t area, bool ext)
{
  u()->values[0] = 7 | (ext ? 0x10000 : 0);
  u()->values[1] = area;
  return result(Zv::call(Self, tag(ZV_PROTO_THREAD, 2)));
}

// Resume: returns only with an error. Map items from items[] into the
// user task, each {destination, page of this task}.
struct Map { uint32_t to, from; };

long resume(Map const *items = nullptr, unsigned n = 0)
{
  u()->values[0] = 4;
  for (unsigned i = 0; i < n; ++i)
    {
      u()->values[1 + 2 * i] = items[i].to | Item_cached;
      u()->values[2 + 2 * i] = Zv_fpage::mem(items[i].from, 12, ZV_FPAGE_RWX).raw();
    }
  return result(Zv::call(Self, tag(ZV_PROTO_THREAD, 1, n)));
}

uint32_t hsr_class(uint32_t e) { return e >> 26; }

// The kernel reads the state word at the next trap: the store must come
// before whatever the code does next.
void set_state(Vcpu_state *v, uint16_t st)
{
  v->state = st;
  asm volatile("" : : : "memory");
}

// The pager maps the page of addr.
bool pager_maps(uint32_t addr)
{
  u()->values[0] = addr & ~0xfffu;
  u()->values[1] = 12;
  u()->buf_desc = 0;
  u()->buffers[0] = ZV_ITEM_MAP;
  u()->buffers[1] = Zv_fpage::mem(0, 32, ZV_FPAGE_RWX).raw();
  return result(Zv::call(ZV_BASE_PAGER_CAP, tag(Proto_map, 2))) == 0;
}

// What the last upcalls saw.
struct Record
{
  uint32_t n, error, pfa, pc, r0, r3, state, saved_state, tag, label, mr0, sticky;
};
Record volatile rec;
uint32_t volatile resume_error;

void record(Vcpu_state *v)
{
  rec.error = v->saved.error;
  rec.pfa = v->saved.pfa;
  rec.pc = v->saved.pc;
  rec.r0 = v->saved.r[0];
  rec.r3 = v->saved.r[3];
  rec.state = v->state;
  rec.saved_state = v->saved_state;
  rec.tag = v->ipc[Vcpu_state::Ipc_tag];
  rec.label = v->ipc[Vcpu_state::Ipc_label];
  rec.mr0 = u()->values[0];
  rec.sticky = v->sticky;
  rec.n = rec.n + 1;
}

void resume_or_stop(Map const *items = nullptr, unsigned n = 0)
{
  resume_error = uint32_t(resume(items, n));
  for (;;)
    Zv::receive(Self);
}

// The step of the case that runs: called at every upcall.
void (*volatile on_upcall)(Vcpu_state *v);

// Record and go on where the vCPU was.
void resume_where_it_was(Vcpu_state *v)
{
  record(v);
  resume_or_stop();
}

bool wait_for(uint32_t volatile const *flag, uint32_t want = 1)
{
  for (unsigned i = 0; i < 20000; ++i)
    {
      if (*flag == want)
        return true;
      sleep_us(500);
    }
  return false;
}

// A vCPU spins, with its interrupts on, for what an upcall does.
template<typename T>
bool spin_for(T volatile const *n, T want)
{
  for (uint32_t i = 0; i < 400000000; ++i)
    if (*n == want)
      return true;
  return false;
}

uint32_t cntv_ctl()
{
  uint32_t v;
  asm volatile("mrc p15, 0, %0, c14, c3, 1" : "=r"(v));
  return v;
}

void set_cntv_ctl(uint32_t v) { asm volatile("mcr p15, 0, %0, c14, c3, 1; isb" : : "r"(v)); }

void set_cntv_cval(uint64_t v)
{ asm volatile("mcrr p15, 3, %Q0, %R0, c14; isb" : : "r"(v)); }

uint64_t cntvct()
{
  uint64_t v;
  asm volatile("isb; mrrc p15, 1, %Q0, %R0, c14" : "=r"(v));
  return v;
}

// A virtual timer that has fired: masked by the kernel, no upcall.
uint32_t fire_virtual_timer()
{
  set_cntv_cval(0);
  set_cntv_ctl(Cntv_enable);
  for (unsigned i = 0; i < 100000 && !(cntv_ctl() & Cntv_imask); ++i)
    ;
  uint32_t const ctl = cntv_ctl();
  set_cntv_ctl(0);
  return ctl;
}

uint32_t cpsr_mode()
{
  uint32_t v;
  asm volatile("mrs %0, cpsr" : "=r"(v));
  return v & 0x1f;
}

// The main thread's part, asked for by the vCPU.
uint32_t volatile want_ipc, want_pending_ipc, want_irq, racing, v1_done, v2_done;

// ------------------------------------------------------------ plain vCPU

uint32_t stack1[Stack_words] __attribute__((aligned(8)));
uint32_t upcall_stack1[Stack_words] __attribute__((aligned(8)));
alignas(4096) uint32_t guest_data[1024];
// Pages behind this program that it never touches before its cases do;
// the pager has them.
extern "C" char __bss_end[];
uint32_t untouched(unsigned page)
{ return ((reinterpret_cast<uint32_t>(__bss_end) + 0xfff) & ~0xfffu) + 0x1000 * (page + 1); }
alignas(4096) uint32_t guest_more[1024];

void map_and_resume(Vcpu_state *v)
{
  record(v);
  if (!pager_maps(v->saved.pfa))
    resume_error = 1;
  resume_or_stop();
}

// The exception that asks for the pending IPC: the state to resume gets
// its interrupts on; the IPC upcall that follows turns them off again.
void irqs_on_then_ipc(Vcpu_state *v)
{
  if (hsr_class(v->saved.error) == 0x12)
    {
      v->saved_state = v->saved_state | Vcpu_state::F_irqs;
      resume_or_stop();
    }
  record(v);
  v->saved_state = v->saved_state & ~Vcpu_state::F_irqs;
  resume_or_stop();
}

// Each round, the saved state is resumed in System mode whatever the
// racer writes into it.
uint32_t volatile bad_modes;
void resume_in_system_mode(Vcpu_state *v)
{
  v->saved.psr = (v->saved.psr & ~0x1fu) | 0x1f;
  resume_or_stop();
}

void kernel_mode_cases(Vcpu_state *v)
{
  // An exception.
  on_upcall = resume_where_it_was;
  set_state(v, Vcpu_state::F_exceptions);
  uint32_t const n0 = rec.n;
  asm volatile("hvc #0x55" : : : "memory", "cc");
  expect("exception upcall", rec.n == n0 + 1 && hsr_class(rec.error) == 0x12
                             && (rec.error & 0xffff) == 0x55, "error", rec.error);
  expect("exception upcall in kernel mode", rec.state == Vcpu_state::F_exceptions
                                            && rec.saved_state == Vcpu_state::F_exceptions,
         "state", rec.state);

  // A page fault as an upcall, then one that goes to the pager.
  on_upcall = map_and_resume;
  set_state(v, Vcpu_state::F_exceptions | Vcpu_state::F_page_faults);
  uint32_t const at = untouched(0) + 4;
  (void)*reinterpret_cast<uint32_t volatile *>(at);
  expect("page fault upcall", rec.n == n0 + 2 && rec.pfa == at
                              && hsr_class(rec.error) == 0x24 && !resume_error, "pfa", rec.pfa);
  set_state(v, Vcpu_state::F_exceptions);
  (void)*reinterpret_cast<uint32_t volatile *>(untouched(1));
  expect("page fault to the pager", rec.n == n0 + 2, "upcalls", rec.n);

  // An IPC while the vCPU's interrupts are on.
  on_upcall = resume_where_it_was;
  set_state(v, Vcpu_state::F_exceptions | Vcpu_state::F_irqs);
  want_ipc = 1;
  bool const got = spin_for<uint32_t>(&rec.n, n0 + 3);
  set_state(v, Vcpu_state::F_exceptions);
  expect("ipc upcall", got && hsr_class(rec.error) == 63 && rec.label == Ipc_label
                       && Msg_tag(rec.tag).words() == 1 && rec.mr0 == 0x1234, "label", rec.label);
  expect("ipc upcall state", rec.saved_state == (Vcpu_state::F_exceptions | Vcpu_state::F_irqs)
                             && rec.state == Vcpu_state::F_exceptions, "state", rec.saved_state);

  // With its interrupts off the sender waits; the pending bit shows it and
  // a resume with interrupts on takes the message.
  on_upcall = irqs_on_then_ipc;
  want_pending_ipc = 1;
  bool const pending = spin_for<uint16_t>(&v->sticky, Vcpu_state::S_irq_pending);
  expect("ipc pending", pending && rec.n == n0 + 3, "sticky", v->sticky);
  asm volatile("hvc #9" : : : "memory", "cc");
  expect("ipc on resume", rec.n == n0 + 4 && hsr_class(rec.error) == 63 && rec.mr0 == 0x5678
                          && rec.sticky == 0, "mr0", rec.mr0);

  // An IRQ object's message.
  on_upcall = resume_where_it_was;
  set_state(v, Vcpu_state::F_exceptions | Vcpu_state::F_irqs);
  want_irq = 1;
  bool const irq = spin_for<uint32_t>(&rec.n, n0 + 5);
  set_state(v, Vcpu_state::F_exceptions);
  expect("irq upcall", irq && hsr_class(rec.error) == 63 && rec.label == Irq_label
                       && rec.tag == 0, "label", rec.label);

  // A system call that waits, with interrupts on: the kernel warns.
  set_state(v, Vcpu_state::F_exceptions | Vcpu_state::F_irqs);
  u()->values[0] = 1;
  bool const ping = result(Zv::call(ZV_BASE_PAGER_CAP, tag(Proto_ping, 1))) == 0
                    && u()->values[0] == 2;
  set_state(v, Vcpu_state::F_exceptions);
  expect("syscall with interrupts on", ping);

  // A plain vCPU's virtual timer is any thread's.
  expect_eq("plain vcpu timer masked",
            fire_virtual_timer(), Cntv_enable | Cntv_imask | Cntv_istatus);
  expect("plain vcpu timer no upcall", rec.n == n0 + 5, "upcalls", rec.n);

  // Resumes while the racer rewrites the saved mode.
  on_upcall = resume_in_system_mode;
  racing = 1;
  for (unsigned i = 0; i < Racer_rounds; ++i)
    {
      asm volatile("hvc #7" : : : "memory", "cc");
      if (cpsr_mode() != 0x1f)
        bad_modes = bad_modes + 1;
    }
  racing = 2;
  expect_eq("resumed modes under a racer", bad_modes, 0);
}

// The user task: its exception, its page fault, and back.
void user_mode_steps(Vcpu_state *v)
{
  record(v);
  unsigned const step = rec.n;
  static unsigned first;
  if (!first)
    first = step;
  if (step == first)
    {
      // hvc #1: the guest wrote its r0 into its data page.
      expect("user task exception", hsr_class(rec.error) == 0x12 && (rec.error & 0xffff) == 1,
             "error", rec.error);
      expect("user task memory", guest_data[0] == 0x55 && rec.r0 == 0x56, "data", guest_data[0]);
      expect("back in kernel mode", rec.saved_state == (Vcpu_state::F_user_mode | 7)
                                    && rec.state == Vcpu_state::F_exceptions, "state",
             rec.saved_state);
      v->saved_state = Vcpu_state::F_user_mode | Vcpu_state::F_exceptions;
      resume_or_stop();
    }
  if (step == first + 1)
    {
      expect("user task page fault", hsr_class(rec.error) == 0x24 && rec.pfa == Guest_more,
             "pfa", rec.pfa);
      v->saved_state = Vcpu_state::F_user_mode | Vcpu_state::F_exceptions;
      Map const more[] = {{Guest_more, reinterpret_cast<uint32_t>(guest_more)}};
      resume_or_stop(more, 1);
    }
  expect("user task resumed after its fault", hsr_class(rec.error) == 0x12
                                              && (rec.error & 0xffff) == 2
                                              && rec.r3 == 0xabcd, "r3", rec.r3);
  v->user_task = Vcpu_state::Task_drop;
  kernel_mode_cases(v);
  v1_done = 1;
  for (;;)
    Zv::receive(Self);
}

void vcpu1()
{
  Vcpu_state *v = area1();
  expect_eq("vcpu control", vcpu_control(Area1, false), 0);
  expect("vcpu state version", v->version == Vcpu_state::Version, "version", v->version);
  v->entry_ip = reinterpret_cast<uint32_t>(&vcpu_entry);
  v->kernel_sp = reinterpret_cast<uint32_t>(upcall_stack1 + Stack_words);

  v->saved_state = Vcpu_state::F_user_mode;
  expect_eq("resume into user mode without a task", resume(), -ZV_ENOENT);

  // The user task: the guest page at its own address, a data page.
  (void)*reinterpret_cast<char volatile *>(guest_page);
  guest_data[0] = 0;
  guest_more[0] = 0xabcd;
  v->user_task = sel(Guest1);
  v->saved.r[0] = 0x55;
  v->saved.r[4] = Guest_more;
  v->saved.pc = reinterpret_cast<uint32_t>(guest_user);
  v->saved.psr = 0x1f;
  v->saved_state = Vcpu_state::F_user_mode | Vcpu_state::F_exceptions;
  on_upcall = user_mode_steps;
  Map const pages[] = {
    {reinterpret_cast<uint32_t>(guest_page), reinterpret_cast<uint32_t>(guest_page)},
    {Guest_data, reinterpret_cast<uint32_t>(guest_data)},
  };
  resume_or_stop(pages, 2);
}

// ---------------------------------------------------------- extended vCPU

uint32_t stack2[Stack_words] __attribute__((aligned(8)));
uint32_t upcall_stack2[Stack_words] __attribute__((aligned(8)));

void guest_steps(Vcpu_state *v)
{
  record(v);
  Zv::Vcpu_ext_state *e = area2();
  static unsigned first;
  if (!first)
    first = rec.n;
  if (rec.n == first)
    {
      expect("guest exception", hsr_class(rec.error) == 0x12 && (rec.error & 0xffff) == 3,
             "error", rec.error);
      expect("guest read the virtual interrupt", rec.r0 == Virq, "iar", rec.r0);
      // The list register's state: invalid again.
      uint32_t const state = e->vgic_version == 2 ? e->vgic.lr[0] & 0x30000000
                                                  : e->vgic.lr[1] & 0xc0000000;
      expect("guest ended it", state == 0 && (e->vgic.elrsr & 1) && (e->vgic.hcr & 1), "lr",
             state);
      // The guest's timer fires while it spins.
      e->vgic.hcr = 0;
      e->cntv_ctl = Cntv_enable;
      set_cntv_cval(cntvct() + 20000);
      v->saved.pc = reinterpret_cast<uint32_t>(guest_spin);
      v->saved_state = Vcpu_state::F_user_mode | Vcpu_state::F_exceptions;
      resume_or_stop();
    }
  expect("guest timer upcall", hsr_class(rec.error) == 61 && (rec.error & 0xffff) == 1,
         "error", rec.error);
  expect_eq("guest timer masked", e->cntv_ctl, Cntv_enable | Cntv_imask | Cntv_istatus);
  v->user_task = Vcpu_state::Task_drop;
  v2_done = 1;
  for (;;)
    Zv::receive(Self);
}

void vcpu2()
{
  Zv::Vcpu_ext_state *e = area2();
  Vcpu_state *v = &e->s;
  expect_eq("extended vcpu control", vcpu_control(Area2, true), 0);
  expect("extended vcpu state", e->hcr[0] == 0x838003f && e->vgic_version >= 2
                                && (e->vgic.vtr & 0x3f) == 3, "hcr", e->hcr[0]);
  v->entry_ip = reinterpret_cast<uint32_t>(&vcpu_entry);
  v->kernel_sp = reinterpret_cast<uint32_t>(upcall_stack2 + Stack_words);

  // In its kernel mode an extended vCPU's timer is any thread's.
  expect_eq("extended vcpu kernel timer masked",
            fire_virtual_timer(), Cntv_enable | Cntv_imask | Cntv_istatus);

  // The guest's view of the virtual GIC, with one interrupt pending: on a
  // GICv2 a page of its own, on a GICv3 its system registers.
  bool const v2 = e->vgic_version == 2;
  u()->values[0] = 0x12;
  u()->values[1] = Zv_fpage::mem(Guest_gicv, 12, ZV_FPAGE_RW).raw();
  long const gicv = result(Zv::call(sel(Guest2), tag(ZV_PROTO_TASK, 2)));
  expect_eq("guest maps the virtual cpu interface", gicv, v2 ? 0 : -ZV_ENOSYS);
  e->hcr[0] = Hcr_guest;
  e->sctlr = 0;
  e->vgic.hcr = 1;
  if (v2)
    {
      e->vgic.vmcr = 0xf8000001;              // group 0 on, priority mask 0xf8
      e->vgic.lr[0] = 1u << 28 | Virq;        // pending
    }
  else
    {
      e->vgic.vmcr = 0xf8000002;              // group 1 on, priority mask 0xf8
      e->vgic.lr[0] = Virq;
      e->vgic.lr[1] = 1u << 30 | 1u << 28;    // pending, group 1
    }
  v->user_task = sel(Guest2);
  v->saved.pc = reinterpret_cast<uint32_t>(v2 ? guest_gicv2 : guest_gicv3);
  v->saved.psr = 0x1d3;
  v->saved_state = Vcpu_state::F_user_mode | Vcpu_state::F_exceptions;
  on_upcall = guest_steps;
  Map const code[] = {
    {reinterpret_cast<uint32_t>(guest_page), reinterpret_cast<uint32_t>(guest_page)},
  };
  resume_or_stop(code, 1);
}

// ------------------------------------------------------------------ racer

uint32_t stack_racer[Stack_words] __attribute__((aligned(8)));

void racer()
{
  while (racing != 1)
    ;
  // HYP, monitor, no mode: all resumed as System mode.
  static uint32_t const modes[] = {0x1da, 0x1d6, 0x1c0, 0x1df};
  Vcpu_state volatile *v = area1();
  for (unsigned i = 0; racing == 1; ++i)
    {
      v->saved.psr = modes[i % 4];
      v->user_task = (i & 1) ? uint32_t(Vcpu_state::Task_drop) : 0xfffff000;
    }
  for (;;)
    Zv::receive(Self);
}

bool add_ku_mem(uint32_t addr)
{
  u()->values[0] = 3;
  u()->values[1] = Zv_fpage::mem(addr, 12, ZV_FPAGE_RW).raw();
  return result(Zv::call(ZV_BASE_TASK_CAP, tag(ZV_PROTO_TASK, 2))) == 0;
}

long create_irq(uint32_t slot)
{
  u()->values[0] = uint32_t(ZV_PROTO_IRQ_SENDER);
  return create(ZV_BASE_FACTORY_CAP, slot, tag(ZV_PROTO_FACTORY, 1));
}

long bind_irq(uint32_t irq, uint32_t thread, uint32_t label)
{
  u()->values[0] = 0x10;
  u()->values[1] = label;
  u()->values[2] = ZV_ITEM_MAP;
  u()->values[3] = obj_fp(thread);
  return result(Zv::call(sel(irq), tag(ZV_PROTO_KOBJECT, 2, 1)));
}

// A send without reply: whether it went through.
bool send_to(uint32_t slot, uint32_t mr0)
{
  u()->values[0] = mr0;
  return !Zv::invoke(sel(slot) | ZV_SYSF_SEND, tag(0x1000, 1), timeout_us(2000000) << 16,
                     Ipc_label).tag.has_error();
}

}

// The vCPU kernel's entry: r0 the state area, sp the entry sp.
extern "C" [[noreturn]] void vcpu_upcall(Vcpu_state *v)
{
  on_upcall(v);
  for (;;)
    Zv::receive(Self);
}

asm(".text\n"
    ".global vcpu_entry\n"
    ".type vcpu_entry, %function\n"
    "vcpu_entry:\n"
    "\tbic\tsp, sp, #7\n"
    "\tbl\tvcpu_upcall\n"
    "\tb\t.\n"
    // The guest's code, a page of its own: it runs with its MMU off at the
    // addresses where this program has it.
    ".pushsection .text.vcpu_guest, \"ax\"\n"
    ".balign 4096\n"
    ".global guest_page, guest_user, guest_gicv2, guest_gicv3, guest_spin\n"
    "guest_page:\n"
    "guest_user:\n"
    "\tmovw\tr2, #0\n"
    "\tmovt\tr2, #0x2000\n"
    "\tstr\tr0, [r2]\n"
    "\tadd\tr0, r0, #1\n"
    "\thvc\t#1\n"
    "\tldr\tr3, [r4]\n"
    "\thvc\t#2\n"
    "\tb\t.\n"
    "guest_gicv2:\n"                // GICV_IAR, GICV_EOIR
    "\tmovw\tr2, #0\n"
    "\tmovt\tr2, #0x2c00\n"
    "\tldr\tr0, [r2, #0x0c]\n"
    "\tstr\tr0, [r2, #0x10]\n"
    "\thvc\t#3\n"
    "\tb\t.\n"
    "guest_gicv3:\n"                // ICC_IAR1, ICC_EOIR1
    "\tmrc\tp15, 0, r0, c12, c12, 0\n"
    "\tmcr\tp15, 0, r0, c12, c12, 1\n"
    "\thvc\t#3\n"
    "\tb\t.\n"
    "guest_spin:\n"
    "\tb\t.\n"
    ".balign 4096\n"
    ".popsection\n");

int main(uint32_t)
{
  init_out();
  out << "VCPU: start\n";
  unsigned const ncpus = __builtin_popcount(settled_cpu_mask());
  unsigned const cpu = ncpus > 1 ? 1 : 0;
  out << "VCPU: cpus " << ncpus << ", vcpus on " << cpu << "\n";

  // An ordinary thread's virtual timer.
  uint32_t const ctl = fire_virtual_timer();
  report("thread timer masked", ctl == (Cntv_enable | Cntv_imask | Cntv_istatus), "ctl", ctl);

  bool const setup = add_ku_mem(Area1) && add_ku_mem(Area2) && create_task(Guest1, 0) == 0
                     && create_task(Guest2, 0) == 0 && create_irq(Irq) == 0;
  report("setup", setup);
  if (ncpus > 1)
    report("racer start", start_on(Racer, 3, racer, stack_racer + Stack_words,
                                   ncpus > 2 ? 2 : 0));
  else
    racing = 2;

  report("vcpu start", start_on(Vcpu1, 1, vcpu1, stack1 + Stack_words, cpu));
  report("irq bind", bind_irq(Irq, Vcpu1, Irq_label) == 0);
  report("ipc sent", wait_for(&want_ipc) && send_to(Vcpu1, 0x1234));
  report("pending ipc sent", wait_for(&want_pending_ipc) && send_to(Vcpu1, 0x5678));
  report("irq triggered", wait_for(&want_irq)
                          && !Zv::send(sel(Irq), tag(ZV_PROTO_IRQ)).tag.has_error());
  report("plain vcpu done", wait_for(&v1_done));
  report_notes();

  report("extended vcpu start", start_on(Vcpu2, 2, vcpu2, stack2 + Stack_words, cpu));
  report("extended vcpu done", wait_for(&v2_done));
  report_notes();
  report("resume errors", resume_error == 0, "error", resume_error);

  out << "VCPU: done " << passed << "/" << total << "\n";
  return 0;
}
