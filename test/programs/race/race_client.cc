// Races that user programs can start on several CPUs, in the root task's
// slot with the kernel test pager. Each case checks every answer of the
// kernel against the answers its protocol allows, and what is left
// afterwards (quota, stale pages):
// - slots: one thread per CPU creates semaphores, gates and threads
//   through one factory into the same slot and deletes it every third
//   round; afterwards the factory's quota is whole again;
// - faults: the main thread maps one of two pages at X into a second
//   task and unmaps it, while that task's thread reads X on another CPU
//   and its faults at X are served with a third page by a pager thread;
//   the reader never sees a page after its unmap has returned;
// - gates: threads on the other CPUs block at an unbound gate, which is
//   deleted, and a gate bound to a server takes its place in memory; the
//   waiters end with "not existent" and never reach that server.

#include <stdint.h>

#include <zv/cap_selector.h>
#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/invoke.h>
#include <zv/ipc_error.h>
#include <zv/protocols.h>

#include "ktest_out.h"
#include "ktest_quota.h"
#include "ktest_sys.h"

using namespace Ktest;

namespace {

using Zv::Msg_tag;

enum : uint32_t
{
  Max_threads = 7,                     // UTCBs 1-7 behind the main thread's
  Max_cpus = Max_threads - 2,
  Stack_words = 512,
  Thread_base = 0x20,                  // the threads' slots
  Child = 0x40, Child_limit = 1u << 20,
  Probe_base = 0x80, Probe_order = 6,
};

long const Not_existent = -2000 - long(Zv::Ipc_error::Snd_not_existent);

uint32_t stacks[Max_threads][Stack_words] __attribute__((aligned(4096)));

unsigned ncpus;

uint32_t load(uint32_t const *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void store(uint32_t *p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
uint32_t add(uint32_t *p, uint32_t v) { return __atomic_add_fetch(p, v, __ATOMIC_ACQ_REL); }

// Waits until *p reaches n; false after ms milliseconds.
bool wait_for(uint32_t const *p, uint32_t n, uint32_t ms)
{
  for (uint32_t t = 0; load(p) < n; ++t)
    {
      if (t >= ms)
        return false;
      sleep_ms(1);
    }
  return true;
}

// Thread k of a case (slot Thread_base + k, UTCB k + 1) on cpu.
bool spawn(unsigned k, void (*entry)(), unsigned cpu, unsigned prio = 1)
{
  return start_on(Thread_base + k, k + 1, entry, stacks[k] + Stack_words, cpu, prio);
}

void drop_threads(unsigned n)
{
  for (unsigned k = 0; k < n; ++k)
    drop_cap(Thread_base + k);
}

[[noreturn]] void block_forever()
{
  for (;;)
    Zv::wait();
}

bool report(char const *name, bool ok, char const *what, uint32_t a, uint32_t b = 0)
{
  out << "RACE: " << name << (ok ? " ok " : " FAIL ") << what << " " << Hex{a} << " " << Hex{b}
      << "\n";
  return ok;
}

// ------------------------------------------------------------- slots

enum : uint32_t
{
  Slot_rounds = 3000,
  Race_slot = 0x300,
  // A second task sends a semaphore of its own into the slot by IPC, to a
  // receiver of this task: that map holds only the sender's task.
  Sender_task = 0x44, Gift = 0x45, Receiver_gate = 0x46,
  Sender_utcb = 0x70000000,
  Sender_gift = 0x10, Sender_gate = 0x11,
};

struct
{
  uint32_t started, finished, created, lost, bad, bad_answer;
  uint32_t stop, sent, received, sender_done, sender_bad;
} slots;

long create_kind(unsigned kind)
{
  switch (kind)
    {
    case 0: return create_semaphore(Race_slot, sel(Child));
    case 1: return create_gate(Race_slot, 0, 0, sel(Child));
    default: return create_thread(Race_slot, sel(Child));
    }
}

void slots_worker()
{
  unsigned const me = add(&slots.started, 1);
  for (uint32_t i = 0; i < Slot_rounds; ++i)
    {
      // A creation either lands in the slot or finds it taken meanwhile.
      long const r = create_kind((i + me) % 3);
      if (r == 0)
        add(&slots.created, 1);
      else if (r == -ZV_EEXIST)
        add(&slots.lost, 1);
      else
        {
          add(&slots.bad, 1);
          store(&slots.bad_answer, uint32_t(r));
        }
      if (i % 3 == 2)
        if (long const d = drop_cap(Race_slot); d != 0)
          {
            add(&slots.bad, 1);
            store(&slots.bad_answer, uint32_t(d));
          }
    }
  add(&slots.finished, 1);
  block_forever();
}

// In this task: every message maps its item into the slot.
void slots_receiver()
{
  u()->buf_desc = 0;
  u()->buffers[0] = sel(Race_slot) | ZV_RCV_ITEM_SINGLE_CAP;
  Zv::Ipc_result r = Zv::wait();
  for (;;)
    {
      if (!r.tag.has_error())
        add(&slots.received, 1);
      r = Zv::reply_and_wait(Msg_tag());
    }
}

// In the second task.
void slots_sender()
{
  while (!load(&slots.stop))
    {
      u()->values[0] = ZV_ITEM_MAP;
      u()->values[1] = obj_fp(Sender_gift);
      Zv::Ipc_result const r = Zv::call(sel(Sender_gate), Msg_tag(0, 0, 1, 0));
      if (r.tag.has_error() || r.tag.label() != 0)
        add(&slots.sender_bad, 1);
      else
        add(&slots.sent, 1);
    }
  store(&slots.sender_done, 1);
  block_forever();
}

bool case_slots()
{
  if (create_factory(Child, Child_limit) != 0)
    return report("slots", false, "child factory", 0);
  Quota_probe const probe{sel(Child), Probe_base, Probe_order};
  Fill const before = probe.settled();

  unsigned const last = ncpus - 1;
  if (!spawn(ncpus, slots_receiver, 0)
      || create_gate(Receiver_gate, Thread_base + ncpus, 0x90) != 0
      || create_semaphore(Gift) != 0
      || create_task(Sender_task, Zv_fpage::mem(Sender_utcb, 12).raw()) != 0
      || task_map(sel(Sender_task), 1, sel(4) | ZV_ITEM_MAP, obj_fp(4)) != 0
      || task_map(sel(Sender_task), 1, sel(Sender_gift) | ZV_ITEM_MAP, obj_fp(Gift)) != 0
      || task_map(sel(Sender_task), 1, sel(Sender_gate) | ZV_ITEM_MAP, obj_fp(Receiver_gate)) != 0
      || !start_thread(Thread_base + ncpus + 1, Sender_task, Sender_utcb, slots_sender,
                       stacks[ncpus + 1] + Stack_words)
      || !run_on(Thread_base + ncpus + 1, last))
    return report("slots", false, "sender set-up", u()->error);
  for (unsigned k = 0; k < ncpus; ++k)
    if (!spawn(k, slots_worker, k))
      return report("slots", false, "thread set-up", k);

  // A round takes a grace period or two: a few milliseconds.
  bool const finished = wait_for(&slots.finished, ncpus, 20 * Slot_rounds);
  store(&slots.stop, 1);
  bool const stopped = wait_for(&slots.sender_done, 1, 5000);
  drop_cap(Sender_task);
  drop_threads(ncpus + 2);
  drop_cap(Receiver_gate);
  drop_cap(Gift);
  drop_cap(Race_slot);
  Fill const after = probe.settled(&before);
  drop_cap(Child);

  if (!finished || !stopped)
    return report("slots", false, "workers finished", load(&slots.finished), stopped);
  if (slots.bad || slots.sender_bad)
    return report("slots", false, "answers", slots.bad + slots.sender_bad, slots.bad_answer);
  if (!(after == before))
    return report("slots", false, "quota leak", before.limits - after.limits, after.count);
  report("slots", true, "created, lost", slots.created, slots.lost);
  out << "RACE: slots received " << slots.received << " of " << slots.sent << "\n";
  return true;
}

// ------------------------------------------------------------ faults

enum : uint32_t
{
  Fault_rounds = 20000,
  Fault_task = 0x50, Pager_gate = 0x51,
  Task_utcb = 0x70000000,
  X = 0x60000000,
  Mark_a = 0xaaaa0001, Mark_b = 0xbbbb0002, Mark_c = 0xcccc0003, Poison = 0xdead0bad,
  Pager_label = 0x70,
  Page_attr_cached = 0x30,
};

uint32_t page_a[1024] __attribute__((aligned(4096)));
uint32_t page_b[1024] __attribute__((aligned(4096)));
uint32_t page_c[1024] __attribute__((aligned(4096)));

// Written by the reader in the second task, which gets this page (and
// its code and stack) from the pager 1:1.
struct alignas(4096) Reader_state
{
  uint32_t stop, done, reads, seen[3], bad, last_bad;
} reader;

uint32_t pager_faults, pager_bad;

// Runs in the second task: only this page of data, X and its stack.
void reader_entry()
{
  while (!load(&reader.stop))
    {
      uint32_t const v = *reinterpret_cast<uint32_t const volatile *>(X);
      if (v == Mark_a)
        ++reader.seen[0];
      else if (v == Mark_b)
        ++reader.seen[1];
      else if (v == Mark_c)
        ++reader.seen[2];
      else
        {
          ++reader.bad;
          reader.last_bad = v;
        }
      ++reader.reads;
    }
  store(&reader.done, 1);
  block_forever();
}

// The second task's pager: page C at X, any other page 1:1 from here.
void pager_entry()
{
  Zv::Utcb *const t = u();
  Zv::Ipc_result r = Zv::wait();
  for (;;)
    {
      if (r.tag.has_error() || r.tag.label() != ZV_PROTO_PAGE_FAULT || (r.label & ~3u) != Pager_label)
        {
          if (!r.tag.has_error())
            add(&pager_bad, 1);
          r = Zv::wait();
          continue;
        }
      add(&pager_faults, 1);
      uint32_t const page = t->values[0] & ~0xfffu;
      uint32_t src = page;
      if (page == X)
        src = reinterpret_cast<uint32_t>(page_c);
      else
        (void)*reinterpret_cast<uint32_t const volatile *>(page);   // mapped here first
      t->values[0] = page | Page_attr_cached | uint32_t(ZV_ITEM_MAP);
      t->values[1] = Zv_fpage::mem(src, 12, page == X ? ZV_FPAGE_RO : ZV_FPAGE_RWX).raw();
      r = Zv::reply_and_wait(Msg_tag(0, 0, 1, 0));
    }
}

bool case_faults()
{
  unsigned const pager_cpu = ncpus > 2 ? 2 : 0;
  unsigned const reader_cpu = ncpus > 1 ? 1 : 0;
  page_c[0] = Mark_c;
  // The pager outranks the main thread where they share a CPU.
  if (!spawn(0, pager_entry, pager_cpu, 2)
      || create_gate(Pager_gate, Thread_base, Pager_label) != 0
      || create_task(Fault_task, Zv_fpage::mem(Task_utcb, 12).raw()) != 0
      || task_map(sel(Fault_task), 1, sel(4) | ZV_ITEM_MAP, obj_fp(Pager_gate)) != 0
      || !start_thread(Thread_base + 1, Fault_task, Task_utcb, reader_entry,
                       stacks[1] + Stack_words)
      || !run_on(Thread_base + 1, reader_cpu))
    return report("faults", false, "set-up", u()->error);

  uint32_t bad = 0, bad_answer = 0;
  for (uint32_t i = 0; i < Fault_rounds; ++i)
    {
      uint32_t *const p = i & 1 ? page_b : page_a;
      store(&p[0], i & 1 ? Mark_b : Mark_a);
      long const m = task_map(sel(Fault_task), 1, uint32_t(X) | ZV_ITEM_MAP,
                              Zv_fpage::mem(reinterpret_cast<uint32_t>(p), 12, ZV_FPAGE_RO).raw());
      long const n = task_unmap(sel(Fault_task), 0x80000000,
                                Zv_fpage::mem(X, 12, ZV_FPAGE_RWX).raw());
      // Gone from the second task: its reader must not see this any more.
      store(&p[0], Poison);
      if (m != 0 || n != 0)
        {
          ++bad;
          bad_answer = m ? m : n;
        }
    }

  store(&reader.stop, 1);
  bool const done = wait_for(&reader.done, 1, 10000);
  drop_cap(Fault_task);
  drop_threads(2);
  drop_cap(Pager_gate);

  if (bad)
    return report("faults", false, "answers", bad, bad_answer);
  if (!done)
    return report("faults", false, "reader stopped", reader.reads);
  if (reader.bad)
    return report("faults", false, "stale read", reader.bad, reader.last_bad);
  if (pager_bad)
    return report("faults", false, "pager messages", pager_bad);
  report("faults", true, "reads", reader.reads, load(&pager_faults));
  out << "RACE: faults saw " << reader.seen[0] << " " << reader.seen[1] << " " << reader.seen[2]
      << "\n";
  return true;
}

// ------------------------------------------------------------- gates

enum : uint32_t
{
  Gate_rounds = 1000,
  Gate_slot = 0x60, Bound_gate = 0x61,
  Bound_label = 0x5550,
  Last_round = ~0u,
};

unsigned const Server = 0, Waiter_first = 1;

struct
{
  uint32_t round, started, reported, bad, bad_answer, misrouted;
} gates;

void server_entry()
{
  Zv::wait();
  for (;;)
    {
      add(&gates.misrouted, 1);
      Zv::reply_and_wait(Msg_tag(1, 0, 0, 0));
    }
}

void waiter_entry()
{
  add(&gates.started, 1);
  uint32_t seen = 0;
  for (;;)
    {
      uint32_t r;
      while ((r = load(&gates.round)) == seen)
        ;
      if (r == Last_round)
        block_forever();
      seen = r;
      // Blocks while the gate is unbound; its deletion ends the call.
      long const a = result(Zv::call(sel(Gate_slot), Msg_tag(0x4300, 1, 0, 0)));
      if (a != Not_existent)
        {
          add(&gates.bad, 1);
          store(&gates.bad_answer, uint32_t(a));
        }
      add(&gates.reported, 1);
    }
}

bool case_gates()
{
  unsigned const waiters = ncpus - 1;
  if (!spawn(Server, server_entry, 0))
    return report("gates", false, "server", 0);
  for (unsigned k = 0; k < waiters; ++k)
    if (!spawn(Waiter_first + k, waiter_entry, 1 + k))
      return report("gates", false, "waiter", k);
  wait_for(&gates.started, waiters, 1000);

  bool ok = true;
  uint32_t round = 1;
  for (; round <= Gate_rounds && ok; ++round)
    {
      store(&gates.reported, 0);
      ok = create_gate(Gate_slot) == 0;
      store(&gates.round, round);
      sleep_ms(1);
      ok = ok && drop_cap(Gate_slot) == 0;
      // The same size as the deleted gate: it may take its memory.
      ok = ok && create_gate(Bound_gate, Thread_base + Server, Bound_label) == 0;
      ok = ok && wait_for(&gates.reported, waiters, 5000);
      ok = ok && drop_cap(Bound_gate) == 0;
    }
  store(&gates.round, Last_round);
  drop_threads(1 + waiters);

  if (!ok)
    return report("gates", false, "round", round - 1, load(&gates.reported));
  if (gates.bad || gates.misrouted)
    return report("gates", false, "answers", gates.bad, gates.misrouted);
  return report("gates", true, "rounds", Gate_rounds, waiters);
}

}

int main(uint32_t)
{
  init_out();
  ncpus = __builtin_popcount(settled_cpu_mask());
  if (ncpus > Max_cpus)
    ncpus = Max_cpus;
  out << "RACE: start, " << ncpus << " cpus\n";
  case_slots();
  case_faults();
  if (ncpus > 1)
    case_gates();
  out << "RACE: done\n";
  return 0;
}
