// The kernel test programs' client, in the root task's slot: its pager is
// the gate to the test pager. It runs the cases in order and prints one
// line for each, then "KT: done".
//
// Besides its own thread it starts a worker (a server behind a gate of its
// own) and a sleeper (a thread that never receives from anyone) in its
// task, and a probe thread in each of two more tasks. All of them run this
// program's code: the test pager maps every page 1:1, in any task.

#include <stdint.h>

#include <zv/cap_selector.h>
#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/invoke.h>
#include <zv/ipc_error.h>
#include <zv/ipc_timeout.h>
#include <zv/kip.h>
#include <zv/protocols.h>

#include "ktest_out.h"
#include "ktest_proto.h"
#include "ktest_sys.h"

using namespace Ktest;

namespace {

using Zv::Msg_tag;
using Zv::Ipc_error;
using Zv::Ipc_timeout_word;

enum : uint32_t
{
  // Capability slots of the client's task.
  Worker = 0x20, Worker_gate = 0x21,
  Gate_w = 0x22, Gate_s = 0x23, Gate_r = 0x24,      // the worker's gate, fewer rights
  Gate_full = 0x25,                                 // and a copy with all of them
  Sleeper = 0x26,
  Dead = 0x27, Dead_gate = 0x28, Unbound_gate = 0x29,
  Task_b = 0x30, Probe_b = 0x31, Probe_b_gate = 0x32,
  Task_c = 0x33, Probe_c = 0x34, Probe_c_gate = 0x35,
  Weak_thread = 0x36, Weak_factory = 0x37, Weak_task = 0x38,
  Gate_control_w = 0x39,                            // the control face without S
  Scratch = 0x40,                                   // 0x40-0x4f
  Child_factory = 0x50, Child_objects = 0x51,       // 0x51-0x5f
  Received = 0x60,

  Worker_label = 0x80,

  Utcb_area = 0xffff0000,
  Worker_utcb = Utcb_area + 0x200,
  Sleeper_utcb = Utcb_area + 0x400,
  Probe_utcb = 0x70000000,                          // in tasks B and C

  Never = 0,
  Zero = Ipc_timeout_word::Zero_word,
};

Msg_tag tag(long label, unsigned words, unsigned items = 0) { return Msg_tag(label, words, items, 0); }

// ------------------------------------------------------------ the clock

zv_kernel_info_t const volatile *kip;

uint64_t now()
{
  for (;;)
    {
      uint32_t const hi = uint32_t(kip->clock >> 32);
      uint32_t const lo = uint32_t(kip->clock);
      if (hi == uint32_t(kip->clock >> 32))
        return uint64_t(hi) << 32 | lo;
    }
}

void set_deadline(unsigned n, uint64_t t)
{
  u()->buffers[n] = uint32_t(t);
  u()->buffers[n + 1] = uint32_t(t >> 32);
}

uint16_t relative_us(unsigned us)
{
  unsigned e = 0;
  while (us > 0x3ff)
    {
      us >>= 1;
      ++e;
    }
  return Ipc_timeout_word::relative(us, e).raw();
}

uint32_t pair(uint16_t snd, uint16_t rcv)
{ return Ipc_timeout_word::pair(Ipc_timeout_word(snd), Ipc_timeout_word(rcv)); }

void sleep_us(unsigned us) { Zv::receive(ZV_INVALID_CAP, relative_us(us)); }

// ------------------------------------------------------------ the worker

enum Worker_cmd : uint32_t
{
  Cmd_echo = 1,                // reply: the label, words and items seen, MR[words..+1]
  Cmd_cancel_main = 2,         // after MR1 µs, cancel the client's thread
  Cmd_send_main = 3,           // after MR1 µs, send MR2 to the client's thread
  Cmd_ignore = 4,              // no answer
  Cmd_bind = 5,                // after MR1 µs, bind the gate in slot MR2 to the worker
  Cmd_delete = 6,              // after MR1 µs, delete the object in slot MR2
};

// BR0 of the worker's next receive: where a capability may arrive.
uint32_t volatile worker_buffer;

uint32_t worker_stack[1024] __attribute__((aligned(8)));
uint32_t sleeper_stack[256] __attribute__((aligned(8)));
uint32_t probe_b_stack[256] __attribute__((aligned(8)));
uint32_t probe_c_stack[256] __attribute__((aligned(8)));
uint32_t deleted_stack[256] __attribute__((aligned(8)));

void worker_buffers(Zv::Utcb *w)
{
  w->buf_desc = 0;
  w->buffers[0] = worker_buffer;
}

extern "C" [[noreturn]] void worker_entry()
{
  Zv::Utcb *w = Zv::utcb();
  worker_buffers(w);
  Zv::Ipc_result r = Zv::wait();

  for (;;)
    {
      if (r.tag.has_error())
        {
          worker_buffers(w);
          r = Zv::wait();
          continue;
        }
      switch (w->values[0])
        {
        case Cmd_echo:
          {
            unsigned const n = r.tag.words();
            bool const item = r.tag.items() && n + 2 <= 63;
            uint32_t const w0 = item ? w->values[n] : 0;
            uint32_t const w1 = item ? w->values[n + 1] : 0;
            w->values[2] = w0;
            w->values[3] = w1;
            w->values[0] = r.label;
            w->values[1] = n | r.tag.items() << 8;
            worker_buffers(w);
            r = Zv::reply_and_wait(tag(0, 4));
            continue;
          }
        case Cmd_cancel_main:
          sleep_us(w->values[1]);
          ex_regs(ZV_BASE_THREAD_CAP, 0x10000, ~0U, ~0U);
          break;
        case Cmd_bind:
          {
            uint32_t const gate = w->values[2];
            sleep_us(w->values[1]);
            w->values[0] = 0x10;
            w->values[1] = Worker_label;
            w->values[2] = ZV_ITEM_MAP;
            w->values[3] = obj_fp(Worker);
            Zv::call(sel(gate), tag(ZV_PROTO_KOBJECT, 2, 1));
            break;
          }
        case Cmd_delete:
          {
            uint32_t const slot = w->values[2];
            sleep_us(w->values[1]);
            drop_cap(slot);
            break;
          }
        case Cmd_send_main:
          {
            uint32_t const v = w->values[2];
            sleep_us(w->values[1]);
            w->values[0] = v;
            Zv::send(ZV_BASE_THREAD_CAP, tag(0x77, 1));
            break;
          }
        default:
          break;
        }
      worker_buffers(w);
      r = Zv::wait();
    }
}

// Receives from nobody but itself, for ever: senders to it must wait.
extern "C" [[noreturn]] void sleeper_entry()
{
  for (;;)
    Zv::receive(ZV_INVALID_CAP);
}

// Answers the word at the address in MR0, as its task sees it; or, for a
// message with an item, the item as it arrived (a capability may come
// into slot 0x100 of its task, as a local ID where possible).
extern "C" [[noreturn]] void probe_entry()
{
  Zv::Utcb *p = Zv::utcb();
  p->buf_desc = 0;
  p->buffers[0] = sel(0x100) | ZV_RCV_ITEM_SINGLE_CAP | 4;
  Zv::Ipc_result r = Zv::wait();
  for (;;)
    {
      if (r.tag.has_error())
        {
          r = Zv::wait();
          continue;
        }
      unsigned const n = r.tag.words();
      if (r.tag.items() && n + 2 <= 63)
        {
          uint32_t const w0 = p->values[n], w1 = p->values[n + 1];
          p->values[0] = w0;
          p->values[1] = w1;
        }
      else
        p->values[0] = *reinterpret_cast<uint32_t volatile *>(p->values[0]);
      p->buffers[0] = sel(0x100) | ZV_RCV_ITEM_SINGLE_CAP | 4;
      r = Zv::reply_and_wait(tag(0, 2));
    }
}

// A command the worker carries out after the client has gone on.
void tell_worker(Worker_cmd c, uint32_t a = 0, uint32_t b = 0)
{
  u()->values[0] = c;
  u()->values[1] = a;
  u()->values[2] = b;
  Zv::send(sel(Worker_gate), tag(0, 3));
}

// The word at addr as the probe behind gate sees it.
uint32_t probe(uint32_t gate, void const volatile *addr)
{
  u()->values[0] = reinterpret_cast<uint32_t>(addr);
  Zv::Ipc_result r = Zv::call(sel(gate), tag(0, 1));
  return r.tag.has_error() ? 0xdeadbeef : u()->values[0];
}

// --------------------------------------------------------- marked pages

// Pages of the client's own: it writes their markers. The marked pages of
// the image are never touched by the client: whoever faults them in 1:1
// reads their markers.
enum : uint32_t
{
  Mark_p = 0x50505050, Mark_g = 0x47474747, Mark_q1 = 0x51515151, Mark_q2 = 0x52525252,
  Mark_w = 0x57575757,
};

uint32_t page_p[1024] __attribute__((aligned(4096)));
uint32_t page_g[1024] __attribute__((aligned(4096)));
uint32_t page_refused[1024] __attribute__((aligned(4096)));
uint32_t const image_q1[1024] __attribute__((aligned(4096))) = {Mark_q1};
uint32_t const image_q2[1024] __attribute__((aligned(4096))) = {Mark_q2};
uint32_t const image_w[1024] __attribute__((aligned(4096))) = {Mark_w};

uint32_t addr(void const volatile *p) { return reinterpret_cast<uint32_t>(p); }
uint32_t read(void const volatile *p) { return *reinterpret_cast<uint32_t const volatile *>(p); }
uint32_t mem_fp(void const volatile *p, unsigned rights = ZV_FPAGE_RWX)
{ return Zv_fpage::mem(addr(p), 12, rights).raw(); }

// ================================================================ cases

// Threads: the case needs the threads that the set-up starts;
// Starts_threads: it is one of those set-ups.
enum Needs { Nothing, Threads, Starts_threads };

struct Case
{
  char const *name;
  long (*run)();
  long expect;
  Needs needs = Nothing;
};

long yes(bool b) { return b ? 1 : 0; }

// ------------------------------------------------------- set-up

long setup_kip()
{
  u()->values[0] = 0;
  if (result(Zv::call(ZV_BASE_PAGER_CAP, tag(Proto_kip, 1))) != 0)
    return -1;
  uint32_t const k = u()->values[0];
  u()->values[0] = k;
  u()->values[1] = 12;
  u()->buf_desc = 0;
  u()->buffers[0] = ZV_ITEM_MAP;
  u()->buffers[1] = Zv_fpage::mem(k, 12, ZV_FPAGE_RO).raw();
  if (result(Zv::call(ZV_BASE_PAGER_CAP, tag(Proto_map, 2))) != 0)
    return -2;
  kip = reinterpret_cast<zv_kernel_info_t const volatile *>(k);
  return yes(kip->magic != 0);
}

long setup_worker()
{
  worker_buffer = 0;
  if (!start_thread(Worker, 1, Worker_utcb, reinterpret_cast<void (*)()>(worker_entry),
                    worker_stack + 1024))
    return -1;
  return create_gate(Worker_gate, Worker, Worker_label);
}

long setup_sleeper()
{
  return yes(start_thread(Sleeper, 1, Sleeper_utcb, reinterpret_cast<void (*)()>(sleeper_entry),
                          sleeper_stack + 256));
}

// A task with a UTCB area and the pager gate at slot 4.
long setup_task(uint32_t task)
{
  if (create_task(task, Zv_fpage::mem(Probe_utcb, 12).raw()) != 0)
    return -1;
  return task_map(sel(task), 1, uint32_t(ZV_BASE_PAGER_CAP) | ZV_ITEM_MAP, obj_fp(4));
}

long setup_task_b() { return setup_task(Task_b); }
long setup_task_c() { return setup_task(Task_c); }

// A probe thread in the task, behind a gate.
long setup_probe(uint32_t task, uint32_t thread, uint32_t gate, uint32_t *stack_top)
{
  if (!start_thread(thread, task, Probe_utcb, reinterpret_cast<void (*)()>(probe_entry), stack_top))
    return -1;
  return create_gate(gate, thread, 0x100);
}

long setup_probe_b() { return setup_probe(Task_b, Probe_b, Probe_b_gate, probe_b_stack + 256); }
long setup_probe_c() { return setup_probe(Task_c, Probe_c, Probe_c_gate, probe_c_stack + 256); }

long setup_dead()
{
  if (create_thread(Dead) != 0)
    return -1;
  return create_gate(Dead_gate, Dead, 0x90);
}

// Copies with fewer rights (the object right 0x20 is gone, too).
long setup_weak_gate_caps()
{
  long r = 0;
  r |= copy_cap(Worker_gate, Gate_w, ZV_CAP_FPAGE_RW);
  r |= copy_cap(Worker_gate, Gate_s, ZV_CAP_FPAGE_RS);
  r |= copy_cap(Worker_gate, Gate_r, ZV_CAP_FPAGE_R);
  r |= task_map(ZV_BASE_TASK_CAP, 1, sel(Gate_full) | ZV_FPAGE_C_IPCGATE_SVR | ZV_ITEM_MAP,
                obj_fp(Worker_gate, ZV_CAP_FPAGE_RWS));
  r |= task_map(ZV_BASE_TASK_CAP, 1, sel(Gate_control_w) | ZV_FPAGE_C_IPCGATE_SVR | ZV_ITEM_MAP,
                obj_fp(Worker_gate, ZV_CAP_FPAGE_RW));
  return r;
}

long setup_weak_caps()
{
  long r = 0;
  r |= copy_cap(Dead, Weak_thread, ZV_CAP_FPAGE_RW);
  r |= copy_cap(2, Weak_factory, ZV_CAP_FPAGE_RW);
  r |= copy_cap(1, Weak_task, ZV_CAP_FPAGE_RS);
  return r;
}

// ------------------------------------------------------- IPC through gates

uint32_t volatile scratch[3 * 1024] __attribute__((aligned(4096)));

long page_faults_served()
{
  // Three fresh pages of bss, each a fault for the pager.
  for (unsigned i = 0; i < 3; ++i)
    scratch[i * 1024] = i + 1;
  return yes(scratch[0] == 1 && scratch[1024] == 2 && scratch[2048] == 3);
}

long pager_gate_call()
{
  u()->values[0] = 41;
  Zv::Ipc_result r = Zv::call(ZV_BASE_PAGER_CAP, Msg_tag(Proto_ping, 1, 0, 0));
  // The gate's label 0x40 with the capability's rights W and S.
  return yes(!r.tag.has_error() && r.tag.label() == 0 && r.tag.words() == 2
             && u()->values[0] == 42 && u()->values[1] == 0x43);
}

long selector_ignored_bits()
{
  u()->values[0] = 1;
  Zv::Ipc_result r = Zv::call(ZV_BASE_PAGER_CAP | 0x7f0, tag(Proto_ping, 1));
  return yes(!r.tag.has_error() && u()->values[0] == 2);
}

// The label the worker saw, through a capability to its gate.
long worker_label(uint32_t gate)
{
  u()->values[0] = Cmd_echo;
  Zv::Ipc_result r = Zv::call(sel(gate), tag(0, 1));
  return r.tag.has_error() ? result(r) : long(u()->values[0]);
}

long label_all_rights() { return worker_label(Worker_gate); }
long label_w() { return worker_label(Gate_w); }
long label_s() { return worker_label(Gate_s); }
long label_r() { return worker_label(Gate_r); }

// Send, then an open wait of the client: the worker's send ends it.
long open_wait_ended_by_send()
{
  tell_worker(Cmd_send_main, 2000, 0x5a5a);
  Zv::Ipc_result r = Zv::wait();
  return yes(!r.tag.has_error() && r.tag.label() == 0x77 && u()->values[0] == 0x5a5a);
}

long closed_wait_ended_by_send()
{
  tell_worker(Cmd_send_main, 2000, 0x6b6b);
  Zv::Ipc_result r = Zv::receive(sel(Worker));
  return yes(!r.tag.has_error() && r.tag.label() == 0x77 && u()->values[0] == 0x6b6b);
}

long all_words()
{
  for (unsigned i = 1; i < 63; ++i)
    u()->values[i] = i;
  u()->values[0] = Cmd_echo;
  Zv::Ipc_result r = Zv::call(sel(Worker_gate), tag(0, 63));
  return r.tag.has_error() ? result(r) : long(u()->values[1]);
}

// ------------------------------------------------------- timeouts

// A closed wait on the thread itself: only the timeout ends it.
long receive_with(uint16_t word) { return result(Zv::receive(ZV_INVALID_CAP, word)); }

long receive_zero() { return receive_with(Zero); }
long receive_zero_mantissa() { return receive_with(0x0800); }
long receive_relative() { return receive_with(0x0401); }
long receive_relative_ms() { return receive_with(1000); }

// The timeout ends the wait, and not before its time.
long elapsed_at_least(long got, uint64_t t0, uint64_t us)
{ return got != -2000 - long(Ipc_error::Rcv_timeout) && got != -2000 - long(Ipc_error::Snd_timeout)
         ? got : now() - t0 >= us ? 1 : 0; }

long receive_absolute()
{
  uint64_t const t0 = now();
  set_deadline(10, t0 + 3000);
  long const r = receive_with(Ipc_timeout_word::absolute(10).raw());
  return elapsed_at_least(r, t0, 3000);
}

long receive_absolute_last_buffers()
{
  uint64_t const t0 = now();
  set_deadline(56, t0 + 2000);
  set_deadline(54, 0);                   // what n = 0x3f must not read
  long const r = receive_with(Ipc_timeout_word::absolute(0x3f).raw());
  return elapsed_at_least(r, t0, 2000);
}

long receive_absolute_past()
{
  set_deadline(4, 1);
  return receive_with(Ipc_timeout_word::absolute(4).raw());
}

long receive_never_cancelled()
{
  tell_worker(Cmd_cancel_main, 3000);
  return result(Zv::receive(ZV_INVALID_CAP, Never));
}

// Sends to the sleeper, which never takes them.
long send_to_sleeper(uint32_t timeouts)
{
  u()->values[0] = 1;
  return result(Zv::send(sel(Sleeper), tag(0x10, 1), timeouts));
}

long send_zero() { return send_to_sleeper(pair(Zero, Never)); }

long send_relative()
{
  uint64_t const t0 = now();
  return elapsed_at_least(send_to_sleeper(pair(relative_us(2000), Never)), t0, 2000);
}

long send_absolute()
{
  uint64_t const t0 = now();
  set_deadline(20, t0 + 2000);
  return elapsed_at_least(send_to_sleeper(pair(Ipc_timeout_word::absolute(20).raw(), Never)),
                          t0, 2000);
}

long send_absolute_past()
{
  set_deadline(20, 1);
  return send_to_sleeper(pair(Ipc_timeout_word::absolute(20).raw(), Never));
}

long send_never_cancelled()
{
  tell_worker(Cmd_cancel_main, 3000);
  return send_to_sleeper(pair(Never, Never));
}

// A call whose receive phase times out: the callee takes the message
// and never answers.
long call_receive_timeout()
{
  u()->values[0] = Cmd_ignore;
  uint64_t const t0 = now();
  return elapsed_at_least(result(Zv::call(sel(Worker_gate), tag(0, 1), pair(Never, relative_us(2000)))),
                          t0, 2000);
}

// ------------------------------------------------------- dead partners

long call_dead_thread() { return result(Zv::call(sel(Dead), tag(0x10, 0))); }
long call_dead_gate() { return result(Zv::call(sel(Dead_gate), tag(0x10, 0))); }

// A blocked thread deleted with its capability: its gate leads nowhere.
long call_gate_of_deleted_thread()
{
  uint32_t const t = Scratch + 11, g = Scratch + 12;
  if (!start_thread(t, 1, Sleeper_utcb + 0x200, reinterpret_cast<void (*)()>(sleeper_entry),
                    deleted_stack + 256))
    return -1;
  if (create_gate(g, t, 0xa0) != 0)
    return -2;
  sleep_us(2000);
  if (drop_cap(t) != 0 || cap_valid(sel(t)) != 0)
    return -3;
  return result(Zv::call(sel(g), tag(0x10, 0)));
}

long call_unbound_gate_zero()
{
  if (create_gate(Unbound_gate) != 0)
    return -1;
  return result(Zv::call(sel(Unbound_gate), tag(0x10, 0), pair(Zero, Never)));
}

// A timed-out wait at an unbound gate leaves no IPC state behind: the
// next receive waits for its own timeout.
long unbound_gate_timeout_then_receive()
{
  uint64_t const t0 = now();
  long const r = result(Zv::call(sel(Unbound_gate), tag(0x10, 0), pair(relative_us(2000), Never)));
  if (elapsed_at_least(r, t0, 2000) != 1)
    return -1;
  uint64_t const t1 = now();
  return elapsed_at_least(receive_with(relative_us(2000)), t1, 2000);
}

long unbound_gate_cancel_then_receive()
{
  tell_worker(Cmd_cancel_main, 2000);
  long const r = result(Zv::call(sel(Unbound_gate), tag(0x10, 0)));
  if (r != -2000 - long(Ipc_error::Snd_canceled))
    return r;
  uint64_t const t0 = now();
  return elapsed_at_least(receive_with(relative_us(2000)), t0, 2000);
}

// A caller waits at the gate until a thread is bound; then its message
// goes through, with the new label.
long unbound_gate_call_waits_for_bind()
{
  tell_worker(Cmd_bind, 2000, Unbound_gate);
  return worker_label(Unbound_gate);
}

// ------------------------------------------------------- typed items

// A page of the client's, mapped by the pager into a receive window.
long map_into_window()
{
  page_g[0] = Mark_g;
  u()->values[0] = addr(page_g);
  u()->values[1] = 12;
  u()->buf_desc = 0;
  u()->buffers[0] = ZV_ITEM_MAP;
  u()->buffers[1] = mem_fp(image_w);
  Zv::Ipc_result r = Zv::call(ZV_BASE_PAGER_CAP, tag(Proto_map, 2));
  if (r.tag.has_error())
    return result(r);
  // The item arrives as the pager sent it: map bit, order 12, memory.
  if ((u()->values[0] & 0xff8) != (ZV_ITEM_MAP | 12 << 6 | Zv_fpage::Memory << 4))
    return -2;
  // image_w now shows page_g's memory, both ways.
  const_cast<uint32_t volatile *>(image_w)[1] = 0x1234;
  return yes(read(image_w) == Mark_g && page_g[1] == 0x1234);
}

// The window's page granted on to task B: the client loses it.
long grant_to_task()
{
  long const r = task_map(sel(Task_b), 1, addr(image_q2) | ZV_MAP_ITEM_GRANT, mem_fp(image_w));
  if (r != 0)
    return r;
  // B has page_g's memory where image_q2 is; the client faults the window
  // in afresh, 1:1.
  if (probe(Probe_b_gate, image_q2) != Mark_g)
    return -2;
  return yes(read(image_w) == Mark_w && page_g[0] == Mark_g);
}

// page_p mapped from the client into B, from B into C, at image_q1.
long map_chain()
{
  page_p[0] = Mark_p;
  long r = task_map(sel(Task_b), 1, addr(image_q1), mem_fp(page_p));
  if (r != 0)
    return r;
  r = task_map(sel(Task_c), Task_b, addr(image_q1), mem_fp(image_q1));
  if (r != 0)
    return r;
  return yes(probe(Probe_b_gate, image_q1) == Mark_p && probe(Probe_c_gate, image_q1) == Mark_p);
}

// An unmap in B takes the page from C only.
long revoke_one_level()
{
  if (task_unmap(sel(Task_b), 0, mem_fp(image_q1)) != 0)
    return -1;
  uint32_t const c = probe(Probe_c_gate, image_q1);
  uint32_t const b = probe(Probe_b_gate, image_q1);
  return yes(c == Mark_q1 && b == Mark_p);
}

// Mapped again into C; then an unmap in the client takes it from B and,
// through B, from C, and the client keeps its own.
long revoke_recursively()
{
  if (task_unmap(sel(Task_c), 0x80000000, mem_fp(image_q1)) != 0)
    return -1;
  if (task_map(sel(Task_c), Task_b, addr(image_q1), mem_fp(image_q1)) != 0
      || probe(Probe_c_gate, image_q1) != Mark_p)
    return -2;
  if (task_unmap(ZV_BASE_TASK_CAP, 0, mem_fp(page_p)) != 0)
    return -3;
  uint32_t const b = probe(Probe_b_gate, image_q1);
  uint32_t const c = probe(Probe_c_gate, image_q1);
  return yes(b == Mark_q1 && c == Mark_q1 && page_p[0] == Mark_p);
}

// The worker's gate, sent to the worker with the buffer rcv.
long send_gate(uint32_t rcv, unsigned rights)
{
  worker_buffer = rcv;
  // The buffer counts from the worker's next receive on.
  u()->values[0] = Cmd_echo;
  Zv::call(sel(Worker_gate), tag(0, 1));
  u()->values[0] = Cmd_echo;
  // With the server right, so that the copy is the gate's control face.
  u()->values[1] = uint32_t(ZV_ITEM_MAP) | ZV_FPAGE_C_IPCGATE_SVR;
  u()->values[2] = obj_fp(Worker_gate, rights);
  Zv::Ipc_result r = Zv::call(sel(Worker_gate), tag(0, 1, 1));
  worker_buffer = 0;
  return r.tag.has_error() ? result(r) : 0;
}

long send_capability()
{
  long const r = send_gate(sel(Received) | ZV_RCV_ITEM_SINGLE_CAP, ZV_CAP_FPAGE_RWS);
  if (r)
    return r;
  // Mapped: 0x38 in the received item; the slot names the gate.
  return yes((u()->values[2] & 0x3e) == 0x38 && cap_same(sel(Received), sel(Worker_gate)) == 1);
}

long send_capability_local_id()
{
  long const r = send_gate(sel(Received + 1) | ZV_RCV_ITEM_SINGLE_CAP | 4, ZV_CAP_FPAGE_RW);
  if (r)
    return r;
  // Sender and receiver share the space: the flexpage itself comes back
  // (item bits 1 and 2), and nothing is mapped.
  return yes((u()->values[2] & 0x3e) == 0x3e && u()->values[3] == obj_fp(Worker_gate, ZV_CAP_FPAGE_RW)
             && cap_valid(sel(Received + 1)) == 0);
}

// B's gate sent to B: bound to a thread of the receiving task, it
// arrives as the gate's label with the capability's W, and nothing is
// mapped.
long send_capability_local_id_other_task()
{
  u()->values[0] = 0;
  u()->values[1] = ZV_ITEM_MAP | 0;
  u()->values[2] = obj_fp(Probe_b_gate, ZV_CAP_FPAGE_RW);
  Zv::Ipc_result r = Zv::call(sel(Probe_b_gate), tag(0, 1, 1));
  if (r.tag.has_error())
    return result(r);
  return yes((u()->values[0] & 0x3e) == 0x3c && u()->values[1] == (0x100 | ZV_CAP_FPAGE_W));
}

long unmap_capability()
{
  if (task_unmap(ZV_BASE_TASK_CAP, 0x80000000, obj_fp(Received, ZV_CAP_FPAGE_RWSD)) != 0)
    return -1;
  // Gone from the slot; the gate lives on in the others.
  return yes(cap_valid(sel(Received)) == 0 && label_all_rights() == Worker_label + 3);
}

// ------------------------------------------------------- faults and exceptions

long exc_count()
{
  Zv::call(ZV_BASE_PAGER_CAP, tag(Proto_exc_count, 0));
  return u()->values[0];
}

long refused_fault_raises_exception()
{
  if (set_exc_handler(ZV_BASE_THREAD_CAP, ZV_BASE_PAGER_CAP) != 0)
    return -1;
  long const before = exc_count();
  u()->values[0] = addr(page_refused);
  Zv::call(ZV_BASE_PAGER_CAP, tag(Proto_refuse, 1));
  // Refused, an exception to the pager, then served.
  page_refused[0] = 0x77;
  long const after = exc_count();
  uint32_t const pfa = u()->values[1];
  Msg_tag const t(u()->values[2]);
  set_exc_handler(ZV_BASE_THREAD_CAP, ZV_INVALID_CAP);
  return yes(after == before + 1 && (pfa & ~0xfffU) == addr(page_refused)
             && t.label() == ZV_PROTO_EXCEPTION && t.words() == 22 && page_refused[0] == 0x77);
}

// Cancel and trigger-exception on the blocked sleeper: its wait ends, it
// raises an exception to its handler (the pager's gate), and the answer
// lets it go back to its wait.
long trigger_exception_on_blocked_thread()
{
  long const before = exc_count();
  if (ex_regs(sel(Sleeper), 0x30000, ~0U, ~0U) != 0)
    return -1;
  for (unsigned i = 0; i < 50 && exc_count() == before; ++i)
    sleep_us(1000);
  long const after = exc_count();
  Msg_tag const t(u()->values[2]);
  if (after != before + 1 || t.label() != ZV_PROTO_EXCEPTION || t.words() != 22)
    return -2;
  sleep_us(2000);
  return send_to_sleeper(pair(Zero, Never));
}

// ------------------------------------------------------- factory

long fac_gate_unbound() { return create_gate(Scratch); }
long fac_thread() { return create_thread(Scratch + 1); }
long fac_task() { return create_task(Scratch + 2, 0); }
long fac_factory() { return create_factory(Scratch + 3, 0x10000); }
long fac_vm()
{
  u()->values[0] = uint32_t(ZV_PROTO_VM);
  return create(ZV_BASE_FACTORY_CAP, Scratch + 4, tag(ZV_PROTO_FACTORY, 1));
}

long fac_reply_item()
{
  long const r = create_gate(Scratch + 5);
  return r ? r : yes(u()->values[0] == 0x38 && cap_valid(sel(Scratch + 5)) == 1);
}

long fac_gate_item(uint32_t fp, unsigned words = 3)
{
  u()->values[0] = 0;
  u()->values[1] = 0x40001;
  u()->values[2] = 1;
  uint32_t *mr = u()->values;
  mr[words] = ZV_ITEM_MAP;
  if (words + 1 < 63)
    mr[words + 1] = fp;
  return create(ZV_BASE_FACTORY_CAP, Scratch + 6, tag(ZV_PROTO_FACTORY, words, 1));
}

long fac_gate_empty_slot() { return fac_gate_item(obj_fp(0x3ff)); }
long fac_gate_not_thread() { return fac_gate_item(obj_fp(1)); }
long fac_gate_memory_item() { return fac_gate_item(mem_fp(page_p)); }
long fac_gate_thread_without_s() { return fac_gate_item(obj_fp(Weak_thread)); }
long fac_gate_two_words() { return fac_gate_item(obj_fp(Dead), 2); }
long fac_gate_item_past_mr63() { return fac_gate_item(obj_fp(Dead), 62); }

long fac_task_two_words()
{
  u()->values[0] = uint32_t(ZV_PROTO_TASK);
  return create(ZV_BASE_FACTORY_CAP, Scratch + 7, tag(ZV_PROTO_FACTORY, 2));
}

long fac_task_utcb_order_11() { return create_task(Scratch + 7, Zv_fpage::mem(0x70000000, 11).raw()); }
long fac_task_utcb_order_21() { return create_task(Scratch + 7, Zv_fpage::mem(0x70000000, 21).raw()); }
long fac_task_utcb_on_kernel_page() { return create_task(Scratch + 7, Zv_fpage::mem(0xfffff000, 12).raw()); }
long fac_factory_limit_0() { return create_factory(Scratch + 7, 0); }
long fac_factory_limit_max() { return create_factory(Scratch + 7, 0x7fffffff); }

long fac_kind(long kind)
{
  u()->values[0] = uint32_t(kind);
  return create(ZV_BASE_FACTORY_CAP, Scratch + 7, tag(ZV_PROTO_FACTORY, 1));
}

long fac_kind_unknown() { return fac_kind(-3); }
long fac_kind_positive() { return fac_kind(1); }
long fac_kind_beyond() { return fac_kind(-23); }

long fac_bad_label()
{
  u()->values[0] = 0;
  return create(ZV_BASE_FACTORY_CAP, Scratch + 7, tag(ZV_PROTO_TASK, 1));
}

long fac_no_words() { return create(ZV_BASE_FACTORY_CAP, Scratch + 7, tag(ZV_PROTO_FACTORY, 0)); }

long fac_no_receive_slot()
{
  u()->values[0] = 0;
  u()->buf_desc = 0;
  u()->buffers[0] = 0;
  return result(Zv::call(ZV_BASE_FACTORY_CAP, tag(ZV_PROTO_FACTORY, 1)));
}

long fac_without_s()
{
  u()->values[0] = 0;
  return create(sel(Weak_factory), Scratch + 7, tag(ZV_PROTO_FACTORY, 1));
}

long fac_slot_beyond_limit()
{
  u()->values[0] = 0;
  u()->buf_desc = 0;
  u()->buffers[0] = sel(ZV_CAP_INDEX_LIMIT) | ZV_RCV_ITEM_SINGLE_CAP;
  return result(Zv::call(ZV_BASE_FACTORY_CAP, tag(ZV_PROTO_FACTORY, 1)));
}

// ------------------------------------------------------- quotas

enum : uint32_t { Child_limit = 400 };

long child_gates()
{
  unsigned n = 0;
  while (n < 15 && create_gate(Child_objects + n, 0, 0, sel(Child_factory)) == 0)
    ++n;
  return n;
}

long quota_exhausted()
{
  if (create_factory(Child_factory, Child_limit) != 0)
    return -1;
  unsigned const n = child_gates();
  return yes(n >= 1 && n < 15);
}

long quota_refusal_code() { return create_gate(Scratch + 8, 0, 0, sel(Child_factory)); }
long quota_thread_too_big() { return create_thread(Scratch + 8, sel(Child_factory)); }

long quota_given_back()
{
  // One gate deleted: room for exactly one more.
  if (drop_cap(Child_objects) != 0 || cap_valid(sel(Child_objects)) != 0)
    return -1;
  if (create_gate(Child_objects, 0, 0, sel(Child_factory)) != 0)
    return -2;
  return create_gate(Scratch + 8, 0, 0, sel(Child_factory));
}

// ------------------------------------------------------- thread protocol

long thread_req(uint32_t thread, Msg_tag t, uint32_t op, uint32_t a = 0, uint32_t b = 0)
{
  u()->values[0] = op;
  u()->values[1] = a;
  u()->values[2] = b;
  return result(Zv::call(sel(thread), t));
}

long thr_no_words() { return thread_req(Dead, tag(ZV_PROTO_THREAD, 0), 0); }
long thr_control_short() { return thread_req(Dead, tag(ZV_PROTO_THREAD, 5), 0); }
long thr_ex_regs_two_words() { return thread_req(Dead, tag(ZV_PROTO_THREAD, 2), 1, ~0U); }
long thr_ex_regs_four_words() { return thread_req(Dead, tag(ZV_PROTO_THREAD, 4), 1, ~0U, ~0U); }
long thr_unknown_op() { return thread_req(Dead, tag(ZV_PROTO_THREAD, 1), 9); }
long thr_user_reg_short() { return thread_req(Dead, tag(ZV_PROTO_THREAD, 1), 16); }
long thr_user_reg() { return thread_req(Dead, tag(ZV_PROTO_THREAD, 2), 16, 0x1234); }
long thr_vcpu_control_short() { return thread_req(Dead, tag(ZV_PROTO_THREAD, 1), 7); }
long thr_vcpu_state_unmapped() { return thread_req(Dead, tag(ZV_PROTO_THREAD, 2), 7, 0x12345000); }
long thr_del_irq_no_item() { return thread_req(Dead, tag(ZV_PROTO_THREAD, 1), 5); }
long thr_modify_senders_none() { return thread_req(Sleeper, tag(ZV_PROTO_THREAD, 5), 6); }
long thr_control_without_s() { return thread_req(Weak_thread, tag(ZV_PROTO_THREAD, 6), 0); }

long thr_stats()
{
  Zv::Ipc_result r = Zv::call(sel(Worker), (u()->values[0] = 3, tag(ZV_PROTO_THREAD, 1)));
  return r.tag.has_error() || r.tag.label() ? result(r) : long(r.tag.words());
}

// Neither flag: the current pager and exception handler come back.
long thr_control_reads()
{
  u()->values[0] = 0;
  Zv::Ipc_result res = Zv::call(ZV_BASE_THREAD_CAP, tag(ZV_PROTO_THREAD, 6));
  return res.tag.has_error() || res.tag.label() ? result(res)
         : yes(res.tag.words() == 3 && u()->values[1] == ZV_BASE_PAGER_CAP);
}

// ip and sp of the sleeper, without changing them.
long thr_ex_regs_reads()
{
  long const r = ex_regs(sel(Sleeper), 0, ~0U, ~0U);
  if (r)
    return r;
  uint32_t const sp = u()->values[2];
  return yes(sp > addr(sleeper_stack) && sp <= addr(sleeper_stack + 256) && u()->values[1] > 0x40500000);
}

// A thread started without a bind has no task to run in: the kernel
// kills it (and says so on the console) instead of letting it run.
long thr_start_unbound()
{
  uint32_t const t = Scratch + 13;
  if (create_thread(t) != 0 || ex_regs(sel(t), 0, 0x40500000, 0) != 0)
    return -1;
  long const r = run_thread(t);
  sleep_us(2000);
  return drop_cap(t) != 0 ? -2 : r;
}

long control_item(uint32_t item_fp, uint32_t utcb = Utcb_area + 0x800)
{
  if (create_thread(Scratch + 9) != 0)
    return -1;
  u()->values[0] = 0x200000;
  u()->values[5] = utcb;
  u()->values[6] = ZV_ITEM_MAP;
  u()->values[7] = item_fp;
  return result(Zv::call(sel(Scratch + 9), tag(ZV_PROTO_THREAD, 6, 1)));
}

long thr_bind_not_task() { return control_item(obj_fp(2)); }
long thr_bind_memory_item() { return control_item(mem_fp(page_p)); }
long thr_bind_utcb_unmapped() { return control_item(obj_fp(1), 0x7fff0000); }
long thr_bind_utcb_across_end() { return control_item(obj_fp(1), Utcb_area + 0xf80); }
long thr_bind_ok() { return control_item(obj_fp(1)); }

// ------------------------------------------------------- task protocol

long task_req(uint32_t task_sel, Msg_tag t, uint32_t op, uint32_t a = 0, uint32_t b = 0)
{
  u()->values[0] = op;
  u()->values[1] = a;
  u()->values[2] = b;
  return result(Zv::call(task_sel, t));
}

long task_bad_label() { return task_req(ZV_BASE_TASK_CAP, tag(0x1234, 1), 0); }
long task_unknown_op() { return task_req(ZV_BASE_TASK_CAP, tag(ZV_PROTO_TASK, 1), 9); }
long task_cap_filled() { return cap_valid(sel(Worker_gate)); }
long task_cap_empty() { return cap_valid(sel(0x3fe)); }
long task_cap_invalid_bit() { return cap_valid(ZV_INVALID_CAP); }
long task_cap_same() { return cap_same(sel(Worker_gate), sel(Gate_full)); }
long task_cap_other_rights() { return cap_same(sel(Worker_gate), sel(Gate_w)); }
long task_cap_other() { return cap_same(sel(Worker_gate), sel(Dead_gate)); }
long task_cap_two_empty() { return cap_same(sel(0x3fd), sel(0x3fe)); }
long task_cap_four_words() { return task_req(ZV_BASE_TASK_CAP, tag(ZV_PROTO_TASK, 4), 2); }
long task_map_without_w() { return task_map(sel(Weak_task), 1, sel(Scratch + 10) | ZV_ITEM_MAP, obj_fp(2)); }
long task_map_no_item() { return task_req(ZV_BASE_TASK_CAP, tag(ZV_PROTO_TASK, 3), 0); }

long task_map_source(uint32_t src_fp)
{
  u()->values[0] = 0;
  u()->values[1] = sel(Scratch + 10) | ZV_ITEM_MAP;
  u()->values[2] = obj_fp(2);
  u()->values[3] = ZV_ITEM_MAP;
  u()->values[4] = src_fp;
  return result(Zv::call(ZV_BASE_TASK_CAP, tag(ZV_PROTO_TASK, 3, 1)));
}

long task_map_source_memory() { return task_map_source(mem_fp(page_p)); }
long task_map_source_empty() { return task_map_source(obj_fp(0x3fe)); }
long task_map_source_not_task() { return task_map_source(obj_fp(2)); }

// Too small a flexpage maps nothing, and that is no error.
long task_map_tiny_flexpage()
{
  long const r = task_map(sel(Task_b), 1, 0x60000000, Zv_fpage::mem(addr(page_p), 11).raw());
  return r ? r : yes(probe(Probe_b_gate, image_q2) == Mark_g);
}

long task_unmap_two_words()
{
  u()->values[0] = 1;
  u()->values[1] = 0;
  Zv::Ipc_result r = Zv::call(sel(Task_b), tag(ZV_PROTO_TASK, 2));
  return r.tag.has_error() || r.tag.label() ? result(r) : long(r.tag.words());
}

long task_unmap_io_flexpage()
{
  long const r = task_unmap(sel(Task_b), 0, Zv_fpage::make(Zv_fpage::Io, 0x1000, 4, 7).raw());
  return r ? r : yes(probe(Probe_b_gate, image_q2) == Mark_g);
}

long task_ku_mem(uint32_t fp)
{ return task_req(sel(Task_b), tag(ZV_PROTO_TASK, 2), 3, fp); }

long task_ku_mem_zero() { return task_ku_mem(0); }
long task_ku_mem_not_memory() { return task_ku_mem(obj_fp(1)); }
long task_ku_mem_overlap() { return task_ku_mem(Zv_fpage::mem(Probe_utcb, 12).raw()); }
long task_ku_mem_ok() { return task_ku_mem(Zv_fpage::mem(Probe_utcb + 0x10000, 12).raw()); }
long task_vgic_short() { return task_req(sel(Task_b), tag(ZV_PROTO_TASK, 1), 0x12); }

// ------------------------------------------------------- bad input

long invalid_capability() { return result(Zv::call(sel(0x100), tag(0, 0))); }
long index_beyond_limit() { return result(Zv::call(sel(ZV_CAP_INDEX_LIMIT), tag(0, 0))); }
long index_last() { return result(Zv::call(sel(ZV_CAP_INDEX_LIMIT - 1), tag(0, 0))); }
long reply_without_partner() { return result(Zv::reply(tag(0, 0))); }

long invalid_tag_word()
{
  Zv::Ipc_result r = Zv::call(sel(0x100), tag(0, 0));
  return yes(r.tag.raw() == Msg_tag::Error);
}

// Items that the worker cannot take; it answers the next request.
long bad_items(unsigned words, unsigned items, uint32_t control, uint32_t fp)
{
  worker_buffer = sel(Received + 2) | ZV_RCV_ITEM_SINGLE_CAP;
  u()->values[0] = Cmd_echo;
  Zv::call(sel(Worker_gate), tag(0, 1));
  u()->values[0] = Cmd_echo;
  for (unsigned i = 0; i < items && words + 2 * i + 1 < 63; ++i)
    {
      u()->values[words + 2 * i] = control;
      u()->values[words + 2 * i + 1] = fp;
    }
  long const r = result(Zv::call(sel(Worker_gate), tag(0, words, items)));
  worker_buffer = 0;
  return r;
}

long item_at_mr62() { return bad_items(62, 1, ZV_ITEM_MAP, obj_fp(Dead)); }
long second_item_past_mr63() { return bad_items(60, 2, ZV_ITEM_MAP | ZV_ITEM_CONT, obj_fp(Dead)); }
long item_at_mr60() { return bad_items(60, 1, ZV_ITEM_MAP, obj_fp(Dead)); }
long item_without_map_bit() { return bad_items(1, 1, 4, obj_fp(Dead)); }
long item_type_0() { return bad_items(1, 1, ZV_ITEM_MAP, Zv_fpage::make(Zv_fpage::Special, 0x1000, 12, 0).raw()); }
long item_without_buffer()
{
  worker_buffer = 0;
  u()->values[0] = Cmd_echo;
  Zv::call(sel(Worker_gate), tag(0, 1));
  u()->values[0] = Cmd_echo;
  u()->values[1] = ZV_ITEM_MAP;
  u()->values[2] = obj_fp(Dead);
  return result(Zv::call(sel(Worker_gate), tag(0, 1, 1)));
}

// ------------------------------------------------------- gate protocol

long gate_req(uint32_t gate, Msg_tag t, uint32_t op, uint32_t a = 0, uint32_t item_fp = 0)
{
  u()->values[0] = op;
  u()->values[1] = a;
  u()->values[t.words()] = ZV_ITEM_MAP;
  u()->values[t.words() + 1] = item_fp;
  return result(Zv::call(sel(gate), t));
}

long gate_info()
{
  long const r = gate_req(Worker_gate, tag(ZV_PROTO_KOBJECT, 1), 0x11);
  return r ? r : long(u()->values[0]);
}

long gate_bind_one_word() { return gate_req(Scratch + 15, tag(ZV_PROTO_KOBJECT, 1, 1), 0x10, 0, obj_fp(Dead)); }
long gate_bind_task() { return gate_req(Scratch + 15, tag(ZV_PROTO_KOBJECT, 2, 1), 0x10, 1, obj_fp(1)); }
long gate_bind_memory() { return gate_req(Scratch + 15, tag(ZV_PROTO_KOBJECT, 2, 1), 0x10, 1, mem_fp(page_p)); }
long gate_bind_without_s() { return gate_req(Gate_control_w, tag(ZV_PROTO_KOBJECT, 2, 1), 0x10, 1, obj_fp(Dead)); }
long gate_bind_no_words() { return gate_req(Scratch + 15, tag(ZV_PROTO_KOBJECT, 0), 0x10); }

long setup_bind_gate() { return create_gate(Scratch + 15); }

// The plain gate passes even the kernel-object label on to the thread.
long plain_gate_passes_kobject_label()
{
  u()->values[0] = Cmd_echo;
  Zv::Ipc_result r = Zv::call(sel(Gate_w), tag(ZV_PROTO_KOBJECT, 1));
  return r.tag.has_error() ? result(r) : long(u()->values[0]);
}

// No operation bits through a gate: a call.
long gate_no_op_bits_call()
{
  u()->values[0] = Cmd_echo;
  Zv::Ipc_result r = Zv::invoke(sel(Worker_gate), tag(0, 1));
  return r.tag.has_error() ? result(r) : long(u()->values[0]);
}

long gate_open_wait_only()
{ return result(Zv::invoke(sel(Worker_gate) | ZV_SYSF_OPEN_WAIT, tag(0, 0))); }

// A gate deleted while a caller waits at it unbound.
long gate_deleted_under_waiter()
{
  uint32_t const g = Scratch + 16;
  if (create_gate(g) != 0)
    return -1;
  tell_worker(Cmd_delete, 2000, g);
  return result(Zv::call(sel(g), tag(0x10, 0)));
}

// What a task with a UTCB area, mappings and capabilities charged comes
// back with its deletion: as many gates fit afterwards as before.
long gates_of(uint32_t factory)
{
  unsigned n = 0;
  while (n < 0x400 && create_gate(0x1000 + n, 0, 0, sel(factory)) == 0)
    ++n;
  for (unsigned i = 0; i < n; ++i)
    drop_cap(0x1000 + i);
  return n;
}

long quota_round_trip_task()
{
  uint32_t const f = Scratch + 13, t = Scratch + 14;
  if (create_factory(f, 0x10000) != 0)
    return -1;
  long const before = gates_of(f);
  if (create_task(t, Zv_fpage::mem(Probe_utcb, 12).raw(), sel(f)) != 0)
    return -2;
  page_p[0] = Mark_p;
  if (task_map(sel(t), 1, 0x10000000, mem_fp(page_p)) != 0
      || task_map(sel(t), 1, sel(0x123) | ZV_ITEM_MAP, obj_fp(Worker_gate)) != 0
      || task_map(sel(t), 1, sel(0x3ff00) | ZV_ITEM_MAP, obj_fp(2)) != 0)
    return -3;
  if (drop_cap(t) != 0)
    return -4;
  long const after = gates_of(f);
  return before > 0 && after == before ? 1 : -1000 - after;
}

// Task C goes with its blocked probe thread, its gate, its mappings and
// capabilities.
long delete_task_with_thread()
{
  if (drop_cap(Probe_c_gate) != 0 || drop_cap(Probe_c) != 0 || drop_cap(Task_c) != 0)
    return -1;
  return yes(cap_valid(sel(Task_c)) == 0 && cap_valid(sel(Probe_c)) == 0
             && probe(Probe_b_gate, image_q2) == Mark_g);
}

// Kernel objects with a typed item whose second word would be MR63.
long item_at_mr62_to(uint32_t obj_sel, long label, uint32_t op)
{
  uint32_t *mr = u()->values;
  for (unsigned i = 1; i < 62; ++i)
    mr[i] = 0;
  mr[0] = op;
  mr[5] = Utcb_area + 0x800;
  mr[62] = ZV_ITEM_MAP;
  return result(Zv::call(obj_sel, tag(label, 62, 1)));
}

long task_map_item_at_mr62() { return item_at_mr62_to(ZV_BASE_TASK_CAP, ZV_PROTO_TASK, 0); }
long thread_bind_item_at_mr62()
{
  if (create_thread(Scratch + 9) != 0)
    return -1;
  return item_at_mr62_to(sel(Scratch + 9), ZV_PROTO_THREAD, 0x200000);
}
long gate_bind_item_at_mr62() { return item_at_mr62_to(sel(Scratch + 15), ZV_PROTO_KOBJECT, 0x10); }
long del_irq_item_at_mr62() { return item_at_mr62_to(sel(Dead), ZV_PROTO_THREAD, 5); }

long kernel_alive() { return pager_gate_call(); }

constexpr long Ok = 0, Yes = 1;
constexpr long ipc(uint32_t e) { return -2000 - long(e); }

Case const cases[] = {
  // Set-up, also the first factory and thread operations.
  {"setup kip", setup_kip, Yes},
  {"setup worker", setup_worker, Ok, Starts_threads},
  {"setup sleeper", setup_sleeper, Yes, Starts_threads},
  {"setup dead thread", setup_dead, Ok},
  {"setup weak caps", setup_weak_caps, Ok},
  {"setup weak gate caps", setup_weak_gate_caps, Ok, Starts_threads},
  {"setup task b", setup_task_b, Ok},
  {"setup task c", setup_task_c, Ok},
  {"setup probe b", setup_probe_b, Ok, Starts_threads},
  {"setup probe c", setup_probe_c, Ok, Starts_threads},

  // Call, reply-and-wait and open wait through gates.
  {"page faults", page_faults_served, Yes},
  {"gate call", pager_gate_call, Yes},
  {"selector bits 4-10 ignored", selector_ignored_bits, Yes},
  {"gate label rights ws", label_all_rights, Worker_label | 3, Threads},
  {"gate label rights w", label_w, Worker_label | 1, Threads},
  {"gate label rights s", label_s, Worker_label | 2, Threads},
  {"gate label rights none", label_r, Worker_label, Threads},
  {"63 words", all_words, 63, Threads},
  {"open wait ended by send", open_wait_ended_by_send, Yes, Threads},
  {"closed wait ended by send", closed_wait_ended_by_send, Yes, Threads},

  // Timeouts.
  {"receive timeout zero", receive_zero, ipc(Ipc_error::Rcv_timeout)},
  {"receive timeout zero mantissa", receive_zero_mantissa, ipc(Ipc_error::Rcv_timeout)},
  {"receive timeout relative", receive_relative, ipc(Ipc_error::Rcv_timeout)},
  {"receive timeout ms", receive_relative_ms, ipc(Ipc_error::Rcv_timeout)},
  {"receive timeout absolute", receive_absolute, Yes},
  {"receive timeout absolute br56", receive_absolute_last_buffers, Yes},
  {"receive timeout absolute past", receive_absolute_past, ipc(Ipc_error::Rcv_timeout)},
  {"receive never cancelled", receive_never_cancelled, ipc(Ipc_error::Rcv_canceled), Threads},
  {"send timeout zero", send_zero, ipc(Ipc_error::Snd_timeout), Threads},
  {"send timeout relative", send_relative, Yes, Threads},
  {"send timeout absolute", send_absolute, Yes, Threads},
  {"send timeout absolute past", send_absolute_past, ipc(Ipc_error::Snd_timeout), Threads},
  {"send never cancelled", send_never_cancelled, ipc(Ipc_error::Snd_canceled), Threads},
  {"call receive timeout", call_receive_timeout, Yes, Threads},
  {"worker answers after timeout", label_all_rights, Worker_label | 3, Threads},

  // Dead partners.
  {"call dead thread", call_dead_thread, ipc(Ipc_error::Snd_not_existent)},
  {"call gate of dead thread", call_dead_gate, ipc(Ipc_error::Snd_not_existent)},
  {"call gate of deleted thread", call_gate_of_deleted_thread, ipc(Ipc_error::Snd_not_existent), Threads},
  {"call unbound gate zero timeout", call_unbound_gate_zero, ipc(Ipc_error::Snd_timeout)},
  {"unbound gate timeout then receive", unbound_gate_timeout_then_receive, Yes},
  {"unbound gate cancel then receive", unbound_gate_cancel_then_receive, Yes, Threads},
  {"gate info", gate_info, Worker_label, Threads},
  {"setup unbound gate for bind", setup_bind_gate, Ok},
  {"gate bind no words", gate_bind_no_words, -ZV_EINVAL},
  {"gate bind one word", gate_bind_one_word, -ZV_EMSGTOOSHORT},
  {"gate bind to a task", gate_bind_task, -ZV_EINVAL},
  {"gate bind memory item", gate_bind_memory, ipc(Ipc_error::Snd_overflow)},
  {"gate bind without s", gate_bind_without_s, -ZV_EPERM, Threads},
  {"plain gate passes kobject label", plain_gate_passes_kobject_label, Worker_label | 1, Threads},
  {"gate without op bits calls", gate_no_op_bits_call, Worker_label | 3, Threads},
  {"gate open wait only", gate_open_wait_only, ipc(Ipc_error::Snd_not_existent), Threads},
  {"gate deleted under waiter", gate_deleted_under_waiter, ipc(Ipc_error::Snd_not_existent), Threads},
  {"unbound gate call waits for bind", unbound_gate_call_waits_for_bind, Worker_label | 3, Threads},

  // Typed items and the mapping database.
  {"map into receive window", map_into_window, Yes},
  {"grant to task", grant_to_task, Yes, Threads},
  {"map across three tasks", map_chain, Yes, Threads},
  {"revoke one level", revoke_one_level, Yes, Threads},
  {"revoke recursively", revoke_recursively, Yes, Threads},
  {"send capability", send_capability, Yes, Threads},
  {"send capability local id", send_capability_local_id, Yes, Threads},
  {"send capability local id other task", send_capability_local_id_other_task, Yes, Threads},
  {"unmap capability", unmap_capability, Yes, Threads},

  // Page faults and exceptions.
  {"refused fault raises exception", refused_fault_raises_exception, Yes},
  {"trigger exception on blocked thread", trigger_exception_on_blocked_thread,
   ipc(Ipc_error::Snd_timeout), Threads},

  // Factory.
  {"factory gate", fac_gate_unbound, Ok},
  {"factory thread", fac_thread, Ok},
  {"factory task", fac_task, Ok},
  {"factory factory", fac_factory, Ok},
  {"factory vm", fac_vm, Ok},
  {"factory reply item", fac_reply_item, Yes},
  {"factory gate empty slot", fac_gate_empty_slot, -ZV_EINVAL},
  {"factory gate not a thread", fac_gate_not_thread, -ZV_EINVAL},
  {"factory gate memory item", fac_gate_memory_item, -ZV_EINVAL},
  {"factory gate thread without s", fac_gate_thread_without_s, -ZV_EPERM},
  {"factory gate two words", fac_gate_two_words, -ZV_EMSGTOOSHORT},
  {"factory gate item past mr63", fac_gate_item_past_mr63, -ZV_EINVAL},
  {"factory task two words", fac_task_two_words, -ZV_EINVAL},
  {"factory task utcb order 11", fac_task_utcb_order_11, -ZV_EINVAL},
  {"factory task utcb order 21", fac_task_utcb_order_21, -ZV_EINVAL},
  {"factory task utcb on kernel page", fac_task_utcb_on_kernel_page, -ZV_EEXIST},
  {"factory factory limit 0", fac_factory_limit_0, -ZV_ENOMEM},
  {"factory factory limit 0x7fffffff", fac_factory_limit_max, -ZV_ENOMEM},
  {"factory kind unknown", fac_kind_unknown, -ZV_ENODEV},
  {"factory kind 1", fac_kind_positive, -ZV_ENODEV},
  {"factory kind -23", fac_kind_beyond, -ZV_ENODEV},
  {"factory bad label", fac_bad_label, -ZV_EBADPROTO},
  {"factory no words", fac_no_words, -ZV_EMSGTOOSHORT},
  {"factory no receive slot", fac_no_receive_slot, ipc(Ipc_error::Rcv_overflow)},
  {"factory without s", fac_without_s, -ZV_EPERM},
  {"factory slot beyond limit", fac_slot_beyond_limit, -ZV_ENOMEM},

  // Quotas.
  {"quota gates until exhausted", quota_exhausted, Yes},
  {"quota refusal", quota_refusal_code, -ZV_ENOMEM},
  {"quota thread too big", quota_thread_too_big, -ZV_ENOMEM},
  {"quota given back", quota_given_back, -ZV_ENOMEM},
  {"quota round trip of a task", quota_round_trip_task, Yes, Threads},

  // Thread protocol.
  {"thread no words", thr_no_words, -ZV_EMSGTOOSHORT},
  {"thread control five words", thr_control_short, -ZV_EINVAL},
  {"thread ex_regs two words", thr_ex_regs_two_words, -ZV_EINVAL},
  {"thread ex_regs four words", thr_ex_regs_four_words, -ZV_EINVAL},
  {"thread unknown op", thr_unknown_op, -ZV_ENOSYS},
  {"thread user register short", thr_user_reg_short, -ZV_EINVAL},
  {"thread user register", thr_user_reg, Ok},
  {"thread vcpu control short", thr_vcpu_control_short, -ZV_EINVAL},
  {"thread vcpu state unmapped", thr_vcpu_state_unmapped, -ZV_EINVAL},
  {"thread deletion irq no item", thr_del_irq_no_item, -ZV_EINVAL},
  {"thread modify senders none", thr_modify_senders_none, Ok, Threads},
  {"thread control without s", thr_control_without_s, -ZV_EPERM},
  {"thread stats", thr_stats, 2, Threads},
  {"thread control reads", thr_control_reads, Yes},
  {"thread ex_regs reads", thr_ex_regs_reads, Yes, Threads},
  {"thread bind not a task", thr_bind_not_task, -ZV_EINVAL},
  {"thread bind memory item", thr_bind_memory_item, ipc(Ipc_error::Snd_overflow)},
  {"thread bind utcb unmapped", thr_bind_utcb_unmapped, -ZV_EINVAL},
  {"thread bind utcb across area end", thr_bind_utcb_across_end, -ZV_EINVAL},
  {"thread bind", thr_bind_ok, Ok},
  {"thread started unbound", thr_start_unbound, Ok},

  // Task protocol.
  {"task bad label", task_bad_label, -ZV_EBADPROTO},
  {"task unknown op", task_unknown_op, -ZV_ENOSYS},
  {"task cap filled", task_cap_filled, 1, Threads},
  {"task cap empty", task_cap_empty, 0},
  {"task cap invalid bit", task_cap_invalid_bit, 0},
  {"task cap same object", task_cap_same, 1, Threads},
  {"task cap other object", task_cap_other, 0},
  {"task cap fewer rights", task_cap_other_rights, 0, Threads},
  {"task cap two empty", task_cap_two_empty, 1},
  {"task cap four words", task_cap_four_words, -ZV_EINVAL},
  {"task map without w", task_map_without_w, -ZV_EPERM},
  {"task map no item", task_map_no_item, -ZV_EINVAL},
  {"task map source memory item", task_map_source_memory, ipc(Ipc_error::Snd_overflow)},
  {"task map source empty", task_map_source_empty, -ZV_EINVAL},
  {"task map source not a task", task_map_source_not_task, -ZV_EINVAL},
  {"task map tiny flexpage", task_map_tiny_flexpage, Yes, Threads},
  {"task unmap two words", task_unmap_two_words, 2},
  {"task unmap io flexpage", task_unmap_io_flexpage, Yes, Threads},
  {"task ku mem zero", task_ku_mem_zero, -ZV_EINVAL},
  {"task ku mem not memory", task_ku_mem_not_memory, -ZV_EINVAL},
  {"task ku mem overlap", task_ku_mem_overlap, -ZV_EEXIST},
  {"task ku mem", task_ku_mem_ok, Ok},
  {"task vgic short", task_vgic_short, -ZV_EINVAL},

  // Bad input.
  {"invalid capability", invalid_capability, ipc(Ipc_error::Snd_not_existent)},
  {"invalid capability tag", invalid_tag_word, Yes},
  {"index beyond limit", index_beyond_limit, ipc(Ipc_error::Snd_not_existent)},
  {"index 0x3ffff", index_last, ipc(Ipc_error::Snd_not_existent)},
  {"reply without partner", reply_without_partner, ipc(Ipc_error::Snd_not_existent)},
  {"item at mr60", item_at_mr60, Ok, Threads},
  {"item at mr62", item_at_mr62, ipc(Ipc_error::Snd_overflow), Threads},
  {"second item past mr63", second_item_past_mr63, ipc(Ipc_error::Snd_overflow), Threads},
  {"item without map bit", item_without_map_bit, ipc(Ipc_error::Snd_overflow), Threads},
  {"item type 0", item_type_0, ipc(Ipc_error::Snd_overflow), Threads},
  {"item without buffer", item_without_buffer, ipc(Ipc_error::Snd_overflow), Threads},
  {"task map item at mr62", task_map_item_at_mr62, -ZV_EINVAL},
  {"thread bind item at mr62", thread_bind_item_at_mr62, -ZV_EINVAL},
  {"gate bind item at mr62", gate_bind_item_at_mr62, -ZV_EINVAL},
  {"thread deletion irq item at mr62", del_irq_item_at_mr62, -ZV_EINVAL},
  {"delete task with thread", delete_task_with_thread, Yes, Threads},
  {"kernel alive", kernel_alive, Yes},
};

}

int main(uint32_t)
{
  init_out();
  out << "KT: start\n";
  // Without the threads of the set-up their cases would wait for ever.
  bool threads = true;
  unsigned passed = 0, total = 0;
  for (Case const &c : cases)
    {
      ++total;
      if (c.needs != Nothing && !threads)
        {
          check(c.name, false, "not run, no threads");
          continue;
        }
      long const got = c.run();
      bool const ok = check(c.name, got == c.expect, "got", uint32_t(got));
      passed += ok;
      if (c.needs == Starts_threads && !ok)
        threads = false;
    }
  out << "KT: done " << passed << "/" << total << "\n";
  for (;;)
    Zv::receive(ZV_INVALID_CAP);
}
