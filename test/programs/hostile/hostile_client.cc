// A hostile program in the root task's slot, with the kernel test pager:
// it invokes random capability selectors with random tags, message
// words, items, receive buffers and timeouts, many of them on objects it
// creates through a child factory of its own, then destroys all of them
// and checks through that factory's quota that nothing is left charged.
// The seed comes first in the output, so that a failure can be replayed
// by rebuilding with -DHOSTILE_SEED=<seed>.
//
// What it never does, so that it does not kill itself (everything else is
// fair game):
// - it unmaps only in its pool range (and its quota probes), never slots
//   1-7 or the child factory;
// - its own task (slot 1) gets only the capability check and unknown
//   operations: a map into it, an unmap, UTCB memory or the vGIC page
//   could overwrite its own slots or pages;
// - it never invokes the root factory after start-up (all creation goes
//   through the child factory, whose quota is checked), nor the pager gate
//   (slot 4) before the last call, nor the debugger object (slot 10);
// - its own thread (slot 3, the self bit, the reply bit) never gets the
//   thread protocol: ex_regs or control would stop it;
// - platform control (label 0 at the ICU) never gets the shutdown request;
// - log writes carry short printable lines, so that the console shows no
//   text that the board test could mistake for the kernel's;
// - items name objects only in the pool (never a low slot, never the whole
//   space), grant only pool capabilities, and memory leaves its space only
//   by map, read-only into pool tasks: no pool thread ever gets code to
//   run or memory of this program to write;
// - every timeout is finite: zero, at most about 1 ms relative, or an
//   absolute deadline in the past.

#include <stdint.h>

#include <zv/cap_selector.h>
#include <zv/fpage.h>
#include <zv/invoke.h>
#include <zv/ipc_error.h>
#include <zv/protocols.h>

#include "ktest_out.h"
#include "ktest_rng.h"
#include "ktest_proto.h"
#include "ktest_quota.h"
#include "ktest_sys.h"

#ifndef HOSTILE_SEED
#define HOSTILE_SEED 0x5eed1e55u
#endif
#ifndef HOSTILE_ROUNDS
#define HOSTILE_ROUNDS 100000u
#endif

using namespace Ktest;

namespace {

using Zv::Msg_tag;

enum : uint32_t
{
  Child_factory = 0x40,
  Child_limit = 1u << 20,
  Probe_base = 0x80, Probe_order = 6,          // quota probes, 64 slots
  Pool_base = 0x100, Pool_order = 7,           // created objects, 128 slots
  Pool_size = 1u << Pool_order,
  Empty_base = 0x200, Empty_size = 0x100,      // never filled
  Rcv_items = 4,                               // BR0-BR3 carry receive items
  Scratch_mem = 0x60000000,                    // receive windows, nothing there
  Ram_base = 0x40000000,
  Zero_timeout = 0x400,
};

uint32_t pool_slot() { return Pool_base + below(Pool_size); }

// An object flexpage inside the pool: an aligned power of two of slots.
uint32_t pool_fpage(unsigned rights)
{
  unsigned const order = chance(70) ? 0 : below(Pool_order + 1);
  uint32_t const base = Pool_base + (below(Pool_size) & ~((1u << order) - 1));
  return Zv_fpage::obj(base, order, rights).raw();
}

uint32_t mem_fpage(uint32_t base, unsigned rights)
{
  unsigned const order = 12 + below(21);
  return Zv_fpage::mem(base & ~((1u << order) - 1), order, rights).raw();
}

// ------------------------------------------------------------ timeouts

unsigned const No_reg = ~0u;
// The first registers of this invocation's two deadlines, or No_reg.
unsigned deadline_regs[2] = {No_reg, No_reg};

// One timeout word, never "never". An absolute one keeps its deadline
// clear of the registers of the other word's deadline (avoid), or the
// two would make one deadline far in the future.
uint16_t timeout_word(unsigned avoid, unsigned *used)
{
  *used = No_reg;
  uint32_t const r = below(100);
  if (r < 88)
    return Zero_timeout;
  if (r < 94)
    return uint16_t(1 + below(1000));            // 1-1000 us, exponent 0
  if (r < 97)
    return uint16_t((1 + below(1023)) | below(4) << 10);
  if (r < 98)
    return uint16_t((1 + below(31)) << 10);      // zero mantissa: at once
  // Absolute, with a deadline in the past; its registers stay clear of
  // the receive items.
  unsigned n = Rcv_items + below(64 - Rcv_items);
  unsigned reg = n > 56 ? 56 : n;
  if (avoid != No_reg && reg + 1 >= avoid && reg <= avoid + 1)
    n = reg = avoid >= Rcv_items + 2 ? avoid - 2 : avoid + 2;
  *used = reg;
  u()->buffers[reg] = below(1000) & ~uint32_t(ZV_ITEM_MAP);   // no receive item
  u()->buffers[reg + 1] = 0;
  return uint16_t(0x8000 | n);
}

uint32_t timeouts()
{
  uint32_t const snd = timeout_word(No_reg, &deadline_regs[0]);
  return snd << 16 | timeout_word(deadline_regs[0], &deadline_regs[1]);
}

void clear_deadlines()
{
  for (unsigned r : deadline_regs)
    if (r != No_reg)
      {
        u()->buffers[r] = 0;
        u()->buffers[r + 1] = 0;
      }
}

// ------------------------------------------------------------ items

// A map item this program may send: objects only from the pool (granted
// or not), memory only mapped, anything else malformed.
void send_item(uint32_t *w)
{
  uint32_t base = ZV_ITEM_MAP | (below(16) << 4) | (rnd() & ZV_FPAGE_ADDR_MASK);
  uint32_t fp;
  switch (below(8))
    {
    case 0: case 1: case 2: case 3:
      fp = pool_fpage(below(16));
      if (chance(20))
        base |= ZV_MAP_ITEM_GRANT;
      break;
    case 4: case 5:
      fp = mem_fpage(chance(50) ? Ram_base + (rnd() & 0x00fff000) : rnd(), below(16));
      break;
    case 6:
      fp = (rnd() & ~0x3fu) | 0x20 | below(16);  // an I/O flexpage
      break;
    default:
      // Type 0 below order 63: no kind of flexpage.
      fp = (rnd() & ZV_FPAGE_ADDR_MASK) | (below(63) << 6) | below(16);
      if (chance(20))
        base = rnd() & ~uint32_t(ZV_MAP_ITEM_GRANT);
      break;
    }
  w[0] = base;
  w[1] = fp;
}

// BR0-BR3: receive items into the pool (or out of range), windows of
// pool capabilities or scratch memory, or nothing.
void receive_items()
{
  Zv::Utcb *const t = u();
  t->buf_desc = chance(85) ? 0 : chance(50) ? below(4) << 10 : rnd();
  for (unsigned i = 0; i < Rcv_items;)
    {
      uint32_t const r = below(10);
      if (r < 5)
        t->buffers[i++] = sel(chance(95) ? pool_slot() : ZV_CAP_INDEX_LIMIT + below(0x1000))
                          | ZV_RCV_ITEM_SINGLE_CAP;
      else if (r < 7 && i + 1 < Rcv_items)
        {
          t->buffers[i++] = ZV_ITEM_MAP;
          t->buffers[i++] = pool_fpage(below(16));
        }
      else if (r < 8 && i + 1 < Rcv_items)
        {
          t->buffers[i++] = ZV_ITEM_MAP;
          t->buffers[i++] = mem_fpage(Scratch_mem + (rnd() & 0x0ffff000), below(16));
        }
      else
        t->buffers[i++] = chance(50) ? 0 : below(0x1000);
    }
}

// ------------------------------------------------------------ factory

// ------------------------------------------------------------ requests

uint32_t const kernel_labels = 24;

long random_label()
{
  uint32_t const r = below(100);
  if (r < 70)
    return -1 - long(below(kernel_labels));
  if (r < 80)
    return 0;
  if (r < 85)
    return 0x4000 + long(below(16));
  return int16_t(rnd());
}

uint32_t random_word()
{
  switch (below(8))
    {
    case 0: return 0;
    case 1: return below(16);
    case 2: return sel(pool_slot());
    case 3: return pool_fpage(below(16));
    case 4: return mem_fpage(rnd(), below(16));
    case 5: return Zv_fpage::Whole_space | below(16);
    case 6: return ZV_ITEM_MAP;
    default: return rnd();
    }
}

// A structured request on a pool object with the layout its protocol
// expects, so that the deeper paths run; some fields stay random.
unsigned structured(uint32_t *target, long *label, uint32_t *flags, unsigned *items)
{
  uint32_t *const v = u()->values;
  *flags = ZV_SYSF_CALL;
  *items = 0;
  *target = sel(pool_slot());
  switch (below(14))
    {
    case 0:                                      // thread control: bind
      *label = ZV_PROTO_THREAD;
      v[0] = chance(80) ? 0x1210000 : rnd() & 0xffff0000;
      v[1] = sel(pool_slot());
      v[2] = sel(pool_slot());
      v[3] = rnd();
      v[4] = rnd();
      v[5] = chance(50) ? 0x10000000 + (below(16) << 9) : rnd();
      v[6] = ZV_ITEM_MAP;
      v[7] = pool_fpage(ZV_CAP_FPAGE_RWS);
      *items = 1;
      return 6;
    case 1:                                      // ex_regs
      *label = ZV_PROTO_THREAD;
      v[0] = 1 | (rnd() & 0xfff0000);
      v[1] = rnd();
      v[2] = rnd();
      return 3;
    case 2:                                      // run on some CPUs
      *target = ZV_BASE_SCHEDULER_CAP;
      *label = ZV_PROTO_SCHEDULER;
      v[0] = 1;
      v[1] = below(4);
      v[2] = chance(50) ? 1u << below(4) : rnd();
      v[3] = below(2);                           // below this program's priority
      v[4] = rnd();
      v[5] = ZV_ITEM_MAP;
      v[6] = pool_fpage(ZV_CAP_FPAGE_RWS);
      *items = 1;
      return 5;
    case 3:                                      // gate or IRQ sender bind
      *label = chance(50) ? ZV_PROTO_KOBJECT : ZV_PROTO_IRQ_SENDER;
      v[0] = 0x10;
      v[1] = rnd();
      v[2] = ZV_ITEM_MAP;
      v[3] = pool_fpage(ZV_CAP_FPAGE_RWS);
      *items = 1;
      return 2;
    case 4:                                      // detach, trigger, unmask
      *label = chance(50) ? ZV_PROTO_IRQ_SENDER : ZV_PROTO_IRQ;
      v[0] = below(5);
      *flags = chance(50) ? ZV_SYSF_SEND : ZV_SYSF_CALL;
      return chance(50) ? 0 : 1;
    case 5:                                      // ICU bind, unbind, mask
      *target = ZV_BASE_ICU_CAP;
      *label = ZV_PROTO_IRQ;
      v[0] = below(7);
      v[1] = chance(70) ? below(300) : rnd();
      v[2] = ZV_ITEM_MAP;
      v[3] = pool_fpage(ZV_CAP_FPAGE_RWS);
      *items = 1;
      return 2;
    case 6:                                      // semaphore down
      *label = ZV_PROTO_SEMAPHORE;
      v[0] = 0;
      return 1;
    case 7:                                      // capabilities between pool tasks
      *label = ZV_PROTO_TASK;
      v[0] = 0;
      v[1] = (rnd() & ZV_FPAGE_ADDR_MASK) | ZV_ITEM_MAP | (chance(20) ? uint32_t(ZV_MAP_ITEM_GRANT) : 0u);
      v[2] = chance(20) ? uint32_t(Zv_fpage::Whole_space) : random_word();
      v[3] = ZV_ITEM_MAP;
      v[4] = pool_fpage(ZV_CAP_FPAGE_RWS);
      *items = 1;
      return 3;
    case 8:                                      // pool capabilities into a pool task
      *label = ZV_PROTO_TASK;
      v[0] = 0;
      v[1] = sel(below(0x400)) | ZV_ITEM_MAP;
      v[2] = pool_fpage(below(16));
      v[3] = ZV_ITEM_MAP;
      v[4] = obj_fp(1);
      *items = 1;
      return 3;
    case 9:                                      // own memory, read-only, into a pool task
      *label = ZV_PROTO_TASK;
      v[0] = 0;
      v[1] = (rnd() & ZV_FPAGE_ADDR_MASK) | ZV_ITEM_MAP;
      v[2] = mem_fpage(Ram_base + (rnd() & 0x00fff000), ZV_FPAGE_RO);
      v[3] = ZV_ITEM_MAP;
      v[4] = obj_fp(1);
      *items = 1;
      return 3;
    case 10:                                     // unmap in a pool task
      *label = ZV_PROTO_TASK;
      v[0] = 1;
      v[1] = chance(50) ? 0xc0000000 : rnd();
      v[2] = random_word();
      return 3;
    case 11:                                     // UTCB memory for a pool task
      *label = ZV_PROTO_TASK;
      v[0] = 3;
      v[1] = mem_fpage(0x10000000 + (rnd() & 0x0ffff000), 0);
      return 2;
    case 12:                                     // unmap in the pool
      *target = ZV_BASE_TASK_CAP;
      *label = ZV_PROTO_TASK;
      v[0] = 1;
      v[1] = chance(50) ? 0xc0000000 : rnd();
      v[2] = pool_fpage(below(16));
      return 3;
    default:                                     // thread stats, switch, senders
      *label = ZV_PROTO_THREAD;
      v[0] = 2 + below(6);
      v[1] = rnd();
      v[2] = sel(pool_slot());
      return 3;
    }
}

// A creation through the child factory (now and then through a factory
// in the pool, or with a kind it does not make).
unsigned creation(uint32_t *target, long *label, uint32_t *flags, unsigned *items)
{
  static long const kinds[] = {0, ZV_PROTO_KOBJECT, ZV_PROTO_TASK, ZV_PROTO_THREAD,
                               ZV_PROTO_FACTORY, ZV_PROTO_IRQ_SENDER, ZV_PROTO_SEMAPHORE};
  uint32_t *const v = u()->values;
  *target = chance(90) ? sel(Child_factory) : sel(pool_slot());
  *label = ZV_PROTO_FACTORY;
  *flags = ZV_SYSF_CALL;
  *items = 0;
  long const kind = chance(95) ? kinds[below(7)] : -long(below(30));
  v[0] = uint32_t(kind);
  switch (kind)
    {
    case ZV_PROTO_TASK:
      v[1] = 0x40003;
      v[2] = chance(80) ? mem_fpage(0x10000000 + (below(16) << 16), 0) : random_word();
      return 3;
    case ZV_PROTO_FACTORY:
      v[1] = 0x40001;
      v[2] = chance(80) ? below(0x10000) : rnd();
      return 3;
    case 0: case ZV_PROTO_KOBJECT:
      if (chance(50))
        {
          v[1] = 0x40001;
          v[2] = rnd();
          v[3] = ZV_ITEM_MAP;
          v[4] = pool_fpage(ZV_CAP_FPAGE_RWS);
          *items = 1;
          return 3;
        }
      return 1;
    default:
      for (unsigned i = 1; i < 4; ++i)
        v[i] = random_word();
      return 1 + below(4);
    }
}

// A selector for a fully random request.
uint32_t random_target()
{
  uint32_t const r = below(100);
  uint32_t s;
  if (r < 55)
    s = sel(pool_slot());
  else if (r < 63)
    s = sel(Empty_base + below(Empty_size));
  else if (r < 67)
    s = sel(ZV_CAP_INDEX_LIMIT + below(0xbffff));
  else if (r < 71)
    s = rnd() | ZV_INVALID_CAP_BIT;
  else if (r < 75)
    s = uint32_t(ZV_INVALID_CAP) | ZV_SYSF_REPLY;
  else if (r < 87)
    {
      static uint32_t const initial[] = {ZV_BASE_TASK_CAP, ZV_BASE_LOG_CAP, ZV_BASE_ICU_CAP,
                                         ZV_BASE_SCHEDULER_CAP, sel(0), sel(8), sel(9), sel(11)};
      s = initial[below(8)];
    }
  else if (r < 92)
    s = sel(Child_factory);
  else
    s = rnd();
  return s & ~0xfu;
}

uint32_t random_flags()
{
  static uint32_t const common[] = {ZV_SYSF_CALL, ZV_SYSF_CALL, ZV_SYSF_CALL, ZV_SYSF_SEND,
                                    ZV_SYSF_RECV, ZV_SYSF_WAIT, ZV_SYSF_REPLY_AND_WAIT,
                                    ZV_SYSF_SEND_AND_WAIT};
  return chance(85) ? common[below(8)] : below(16);
}

// The restrictions of the header, applied to whatever was drawn.
void make_safe(uint32_t *selector, long *label, unsigned words, unsigned items)
{
  Cap_selector const s(*selector);
  uint32_t *const v = u()->values;
  bool const on_self = s.is_reply() || s.is_self();
  uint32_t const slot = on_self ? 0 : s.index();

  // A selector that resolves to a slot this program must not touch (the
  // self bit and the reply bit come first in the kernel's look-up).
  if (!on_self && s.index_valid()
      && (slot == 2 || slot == 3 || slot == 4 || slot == 10
          || (slot >= Probe_base && slot < Probe_base + (1u << Probe_order))))
    *selector = sel(Empty_base) | (*selector & 0xf);

  if (on_self && *label == ZV_PROTO_THREAD)
    *label = ZV_PROTO_KOBJECT;
  if (!on_self && slot == 1 && s.index_valid() && *label == ZV_PROTO_TASK)
    {
      uint32_t const op = v[0];
      if (op == 0 || op == 3 || op == 0x12)
        v[0] = 2;
      else if (op == 1)
        {
          // Unmap only in the pool: every word from MR2 on is a flexpage.
          // A rights-only unmap keeps D, so that the pool can be deleted.
          // A capability taken away deletes its object: otherwise objects
          // that keep each other alive (a task holding its own capability)
          // would be out of reach of the clean-up at the end.
          v[1] |= 0x40000000;
          for (unsigned i = 2; i < words && i < Zv::Utcb::Max_words; ++i)
            {
              unsigned const r = below(16);
              v[i] = pool_fpage(r & ZV_CAP_FPAGE_R ? r : r & ~unsigned(ZV_CAP_FPAGE_D));
            }
        }
    }
  if (!on_self && slot == 6 && s.index_valid() && *label == 0 && v[0] == 1)
    v[0] = 2;
  if (!on_self && slot == 5 && s.index_valid() && *label == ZV_PROTO_LOG && (v[0] & 0xffff) == 0)
    {
      static char const letters[] = "abcdefghijklmnopqrstuvwxyz";
      unsigned const n = 1 + below(6);
      char *p = reinterpret_cast<char *>(&v[2]);
      for (unsigned i = 0; i < n; ++i)
        p[i] = letters[below(26)];
      p[n] = '\n';
      // Or a length the log refuses: none or far too much.
      v[1] = chance(90) ? n + 1 : chance(50) ? 0 : 0x10000 + rnd();
    }

  // Items: whatever lands at an item position goes through the rules.
  for (unsigned i = 0; i < items && words + 2 * i + 1 < Zv::Utcb::Max_words; ++i)
    {
      uint32_t *const w = &v[words + 2 * i];
      Zv_fpage const fp(w[1]);
      bool const obj = fp.type() == Zv_fpage::Obj || (w[1] & 0xfc0) == 0xfc0;
      uint32_t const base = w[1] >> ZV_FPAGE_ADDR_SHIFT;
      unsigned const order = fp.order();
      bool const in_pool = fp.type() == Zv_fpage::Obj && order <= Pool_order
                           && base >= Pool_base && base + (1u << order) <= Pool_base + Pool_size;
      // The own-task items of the structured requests stay: they only
      // map pool capabilities or read-only memory from it.
      bool const own_task = w[1] == obj_fp(1) && *label == ZV_PROTO_TASK && v[0] == 0
                            && !on_self && slot != 1 && i == 0 && words >= 3;
      if (obj && !in_pool && !own_task)
        w[1] = pool_fpage(fp.rights());
      if (!obj || !in_pool)
        w[0] &= ~uint32_t(ZV_MAP_ITEM_GRANT);
      if (own_task)
        {
          // From this task: pool capabilities or read-only memory, mapped.
          Zv_fpage const src(v[2]);
          v[1] &= ~uint32_t(ZV_MAP_ITEM_GRANT);
          if (src.type() == Zv_fpage::Memory)
            v[2] = (v[2] & ~0xfu) | ZV_FPAGE_RO;
          else
            v[2] = pool_fpage(src.rights());
        }
    }
}

uint32_t count;
uint32_t bad_kernel_answers;

void one_invocation()
{
  uint32_t *const v = u()->values;
  uint32_t target, flags;
  long label;
  unsigned words, items;

  uint32_t const kind = below(100);
  if (kind < 12)
    words = creation(&target, &label, &flags, &items);
  else if (kind < 45)
    {
      words = structured(&target, &label, &flags, &items);
      // Now and then a field or the layout is off.
      if (chance(20))
        v[below(8)] ^= 1u << below(32);
      if (chance(10))
        words = below(8);
    }
  else
    {
      target = random_target();
      label = random_label();
      flags = random_flags();
      words = chance(90) ? below(8) : below(64);
      items = chance(70) ? 0 : chance(90) ? below(4) : below(64);
      v[0] = chance(60) ? below(20) : random_word();
      for (unsigned i = 1; i < words + 2 && i < Zv::Utcb::Max_words; ++i)
        v[i] = random_word();
      for (unsigned i = 0; i < items && words + 2 * i + 1 < Zv::Utcb::Max_words; ++i)
        send_item(&v[words + 2 * i]);
    }

  uint32_t selector = target | flags;
  make_safe(&selector, &label, words, items);
  receive_items();
  uint32_t tag_flags = chance(90) ? 0 : rnd() & 0xf000;
  uint32_t const to = timeouts();
  Msg_tag const tag(label, words, items, tag_flags);
#ifdef HOSTILE_TRACE
  uint32_t saved[12];
  for (unsigned i = 0; i < 8; ++i)
    saved[i] = v[i];
  for (unsigned i = 0; i < 4; ++i)
    saved[8 + i] = u()->buffers[i];
  out << "T " << count << " " << Hex{selector} << " " << Hex{tag.raw()} << " " << Hex{to} << " "
      << Hex{u()->buf_desc};
  for (unsigned i = 0; i < 12; ++i)
    out << " " << Hex{saved[i]};
  out << "\n";
#endif
  Zv::invoke(selector, tag, to, chance(90) ? 0 : rnd());
  clear_deadlines();
  ++count;
#ifdef HOSTILE_TRACE
  // Replaying a seed: the first invocation after which a fixed slot is
  // gone.
  for (uint32_t s = 1; s <= 7; ++s)
    if (cap_valid(sel(s)) != 1)
      {
        out << "HOSTILE: slot " << s << " gone after " << count << ": sel " << Hex{selector}
            << " tag " << Hex{tag.raw()} << " to " << Hex{to} << " bd " << Hex{u()->buf_desc};
        for (unsigned i = 0; i < 12; ++i)
          out << " " << Hex{saved[i]};
        out << "\n";
        for (;;)
          sleep_ms(1000);
      }
  // And the first one after which a pool slot names one of them.
  for (uint32_t p = Pool_base; p < Pool_base + Pool_size; ++p)
    for (uint32_t s = 1; s <= 7; ++s)
      if (cap_same(sel(p), sel(s)) == 1)
        {
          out << "HOSTILE: pool slot " << Hex{p} << " names slot " << s << " after " << count
              << "\n";
          for (;;)
            sleep_ms(1000);
        }
#endif
}

}

int main(uint32_t)
{
  init_out();
  rng_state = HOSTILE_SEED ? HOSTILE_SEED : 1;
  out << "HOSTILE: seed " << Hex{rng_state} << "\n";

  for (unsigned i = 0; i < Zv::Utcb::Max_buffers; ++i)
    u()->buffers[i] = 0;

  if (create_factory(Child_factory, Child_limit, ZV_BASE_FACTORY_CAP, Zero_timeouts) != 0)
    {
      out << "HOSTILE: FAIL child factory\n";
      return 0;
    }
  Quota_probe const probe{sel(Child_factory), Probe_base, Probe_order};
  Fill const before = probe.settled();
  out << "HOSTILE: quota fill " << before.count << " factories, limits " << Hex{before.limits}
      << "\n";

  for (uint32_t n = 0; n < HOSTILE_ROUNDS; ++n)
    {
      one_invocation();
      if ((n + 1) % 10000 == 0)
        out << "HOSTILE: " << (n + 1) << " invocations\n";
    }

  // Capabilities inside pool tasks may keep objects alive in cycles (a
  // task holding its own capability): empty every pool task first.
  for (uint32_t p = Pool_base; p < Pool_base + Pool_size; ++p)
    {
      u()->values[0] = 1;
      u()->values[1] = 0xc0000000;
      u()->values[2] = Zv_fpage::obj(0, 18, ZV_CAP_FPAGE_RWSD).raw();
      Zv::call(sel(p), Msg_tag(ZV_PROTO_TASK, 3, 0, 0), Zero_timeout << 16 | Zero_timeout);
    }
  unmap_own(Pool_base, Pool_order);
  // A receive buffer below 0x1000 with the map bits names slot 0: what
  // was created or received there is this program's too.
  unmap_own(0, 0);
  Fill const after = probe.settled(&before);
  out << "HOSTILE: done " << count << " invocations, seed " << Hex{HOSTILE_SEED};
  if (after == before)
    out << ", quota ok\n";
  else
    out << ", quota LEAK " << long(before.limits) - long(after.limits) << "\n";
  (void)bad_kernel_answers;

  // The pager still answers: the kernel runs.
  u()->values[0] = 41;
  Zv::Ipc_result const p = Zv::call(ZV_BASE_PAGER_CAP, Msg_tag(Proto_ping, 1, 0, 0),
                                    uint32_t(Zero_timeout) << 16 | 0x2800 | 1000);
  if (!p.tag.has_error() && u()->values[0] == 42)
    out << "HOSTILE: kernel alive\n";
  else
    out << "HOSTILE: FAIL pager call, error " << Hex{u()->error} << "\n";
  return 0;
}
