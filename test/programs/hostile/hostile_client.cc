// A hostile program in the root task's slot, with the kernel test pager:
// one thread per CPU (two on one CPU) invokes random capability
// selectors with random tags, message words, items, receive buffers and
// timeouts, all of them sharing one pool of capability slots and the
// objects there, which they create through a child factory of their own;
// kernel-created objects are copied into the pool, too. Meanwhile a task
// in the pool has a thread that reads a window of its memory, its faults
// served by a pager thread of this program, while the others map, unmap
// and delete. Every answer is checked against the answers the kernel can
// give (those of the factory exactly), and at the end all objects are
// destroyed and the child factory's quota must be whole again.
//
// Each thread's requests follow from the seed and the thread's number, so
// that a run can be repeated (the seed comes first in the output) by
// rebuilding with -DHOSTILE_SEED=<seed>; the interleaving of the threads
// is the machine's.
//
// What it never does, so that it does not kill itself (everything else is
// fair game):
// - it unmaps only in its pool range (and its quota probes), never slots
//   1-7, the child factory or its own threads and helpers (slots 0x10-0x1f);
// - its own task (slot 1) gets only the capability check and unknown
//   operations: a map into it, an unmap, UTCB memory or the vGIC page
//   could overwrite its own slots or pages;
// - it never invokes the root factory after start-up (all pool objects
//   come from the child factory, whose quota is checked), nor the pager
//   gate (slot 4) before the last call, nor the debugger object (slot 10);
// - its threads (slot 3, the self bit, the reply bit, slots 0x10-0x1f)
//   never get the thread protocol: ex_regs or control would stop them;
// - platform control (label 0 at the ICU) never gets the shutdown request;
// - log writes carry short printable lines, so that the console shows no
//   text that the board test could mistake for the kernel's;
// - items name objects only in the pool (never a low slot, never the whole
//   space), grant only pool capabilities, and memory leaves its space only
//   by map, read-only into pool tasks: no pool thread ever gets code to
//   run or memory of this program to write (the reader of the fault task
//   gets its code and stack from the main thread, and its pager gives
//   read-only pages of its window only);
// - every timeout is finite: zero, at most about 8 ms relative, or an
//   absolute deadline in the past.

#include <stdint.h>

#include <zv/cap_selector.h>
#include <zv/error_codes.h>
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
  Infra_base = 0x10, Infra_end = 0x20,         // threads and helpers
  Worker_base = 0x10, Max_workers = 5,         // UTCBs 1-5
  Pager_thread = 0x18, Pager_gate = 0x19,      // UTCB 6
  Fault_task = 0x1a, Reader = 0x1b,
  Child_factory = 0x40,
  Child_limit = 1u << 20,
  Probe_base = 0x80, Probe_order = 6,          // quota probes, 64 slots
  Pool_base = 0x100, Pool_order = 7,           // shared objects, 128 slots
  Pool_size = 1u << Pool_order,
  Empty_base = 0x200, Empty_size = 0x100,      // never filled
  Rcv_items = 4,                               // BR0-BR3 carry receive items
  Scratch_mem = 0x60000000,                    // receive windows, nothing there
  Ram_base = 0x40000000,
  Zero_timeout = 0x400,
  Stack_words = 1024,
  // The fault task: its UTCB, and the window that its reader reads.
  Fault_utcb = 0x70000000,
  Window = 0x60000000, Window_pages = 16,
  Pager_label = 0x70,
  Page_attr_cached = 0x30,
  Progress_step = 10000,
};

// ------------------------------------------------------------ answers

// What an invocation answered: the reply label, or -2000 minus the IPC
// error code (Ktest::result).
long const Ipc_error_first = -2000 - 2, Ipc_error_last = -2000 - 17;

// The labels that the kernel's objects reply with, for any request.
long const kernel_labels[] = {0, 1, -1, -2, -11, -12, -14, -16, -17, -19, -22, -34, -38, -39,
                              -1001, -1002, -1003};

bool kernel_answer(long a)
{
  if (a <= Ipc_error_first && a >= Ipc_error_last)
    return true;
  for (long l : kernel_labels)
    if (a == l)
      return true;
  return false;
}

// Made, no quota or memory, the slot taken meanwhile, the create
// functions' refusals, an unknown kind, no receive slot.
long const creation_answers[] = {0, -1, -12, -17, -19, -22, -1001, -2009};

// What a request may be answered with, by the family that made it.
enum Family : unsigned
{
  Any_request,          // some object: any kernel answer, or the tag back
  Child_creation,       // the child factory
  Pool_unmap,           // the own task's unmap in the pool
  Pool_copy,            // a kernel-created object copied into the pool
  Families,
};

char const *const family_names[Families] = {"any", "creation", "unmap", "copy"};

bool allowed(Family f, long label, long a)
{
  switch (f)
    {
    case Child_creation:
      for (long ok : creation_answers)
        if (a == ok)
          return true;
      return false;
    case Pool_unmap:
    case Pool_copy:
      return a == 0;
    default:
      // Without a receive phase some objects leave the tag as it was.
      return kernel_answer(a) || a == label;
    }
}

// ------------------------------------------------------------ shared

uint32_t load(uint32_t const *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void store(uint32_t *p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
uint32_t add(uint32_t *p, uint32_t v) { return __atomic_add_fetch(p, v, __ATOMIC_ACQ_REL); }

struct
{
  uint32_t started, finished;
  uint32_t invocations;
  uint32_t bad, bad_reported;
  uint32_t pager_faults, pager_refused, pager_exceptions;
  // Each thread's request under way, for the report of a hang.
  struct { uint32_t count, selector, tag, timeouts, mr0; } now[Max_workers];
} shared;

uint32_t worker_stacks[Max_workers][Stack_words] __attribute__((aligned(8)));
uint32_t pager_stack[Stack_words] __attribute__((aligned(8)));
unsigned ncpus, workers;
uint32_t rounds_each;

// ------------------------------------------------------------ a worker

class Worker
{
public:
  explicit Worker(unsigned n) : _n(n), _rng(HOSTILE_SEED ^ (0x9e3779b9u * (n + 1))) {}

  void one_invocation();
  uint32_t count() const { return _count; }

private:
  // A thread's requests follow from the seed.
  uint32_t rnd() { return _rng.rnd(); }
  uint32_t below(uint32_t n) { return _rng.below(n); }
  bool chance(uint32_t percent) { return _rng.chance(percent); }

  uint32_t pool_slot() { return Pool_base + below(Pool_size); }
  uint32_t pool_fpage(unsigned rights);
  uint32_t mem_fpage(uint32_t base, unsigned rights);
  uint16_t timeout_word(unsigned avoid, unsigned *used);
  uint32_t timeouts();
  void clear_deadlines();
  void send_item(uint32_t *w);
  void receive_items();
  long random_label();
  uint32_t random_word();
  unsigned structured(uint32_t *target, long *label, uint32_t *flags, unsigned *items,
                      Family *f);
  unsigned creation(uint32_t *target, long *label, uint32_t *flags, unsigned *items, Family *f);
  uint32_t random_target();
  uint32_t random_flags();
  void make_safe(uint32_t *selector, long *label, unsigned words, unsigned items);
  void copy_kernel_object();
  void check(Family f, uint32_t selector, Msg_tag tag, long answer);

  enum : unsigned { No_reg = ~0u };
  unsigned _n;
  Rng _rng;
  uint32_t _count = 0;
  // The first registers of this invocation's two deadlines, or No_reg.
  unsigned _deadline_regs[2] = {No_reg, No_reg};
};

// An object flexpage inside the pool: an aligned power of two of slots.
uint32_t Worker::pool_fpage(unsigned rights)
{
  unsigned const order = chance(70) ? 0 : below(Pool_order + 1);
  uint32_t const base = Pool_base + (below(Pool_size) & ~((1u << order) - 1));
  return Zv_fpage::obj(base, order, rights).raw();
}

uint32_t Worker::mem_fpage(uint32_t base, unsigned rights)
{
  unsigned const order = 12 + below(21);
  return Zv_fpage::mem(base & ~((1u << order) - 1), order, rights).raw();
}

// One timeout word, never "never". An absolute one keeps its deadline
// clear of the registers of the other word's deadline (avoid), or the
// two would make one deadline far in the future.
uint16_t Worker::timeout_word(unsigned avoid, unsigned *used)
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

uint32_t Worker::timeouts()
{
  uint32_t const snd = timeout_word(No_reg, &_deadline_regs[0]);
  return snd << 16 | timeout_word(_deadline_regs[0], &_deadline_regs[1]);
}

void Worker::clear_deadlines()
{
  for (unsigned r : _deadline_regs)
    if (r != No_reg)
      {
        u()->buffers[r] = 0;
        u()->buffers[r + 1] = 0;
      }
}

// A map item this program may send: objects only from the pool (granted
// or not), memory only mapped, anything else malformed.
void Worker::send_item(uint32_t *w)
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
void Worker::receive_items()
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

uint32_t const kernel_protocols = 24;

long Worker::random_label()
{
  uint32_t const r = below(100);
  if (r < 70)
    return -1 - long(below(kernel_protocols));
  if (r < 80)
    return 0;
  if (r < 85)
    return 0x4000 + long(below(16));
  return int16_t(rnd());
}

uint32_t Worker::random_word()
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
unsigned Worker::structured(uint32_t *target, long *label, uint32_t *flags, unsigned *items,
                            Family *f)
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
      v[3] = below(2);                           // at most this program's priority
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
      // Often into the fault task's window, while its reader faults there.
      v[1] = (chance(50) ? Window + (below(Window_pages) << 12) : rnd() & ZV_FPAGE_ADDR_MASK)
             | ZV_ITEM_MAP;
      v[2] = mem_fpage(Ram_base + (rnd() & 0x00fff000), ZV_FPAGE_RO);
      v[3] = ZV_ITEM_MAP;
      v[4] = obj_fp(1);
      *items = 1;
      return 3;
    case 10:                                     // unmap in a pool task
      *label = ZV_PROTO_TASK;
      v[0] = 1;
      v[1] = chance(50) ? 0xc0000000 : rnd();
      v[2] = chance(50) ? Zv_fpage::mem(Window, 12 + below(5), below(16)).raw() : random_word();
      return 3;
    case 11:                                     // UTCB memory for a pool task
      *label = ZV_PROTO_TASK;
      v[0] = 3;
      v[1] = mem_fpage(0x10000000 + (rnd() & 0x0ffff000), 0);
      return 2;
    case 12:                                     // unmap in the pool
      *target = ZV_BASE_TASK_CAP;
      *label = ZV_PROTO_TASK;
      *f = Pool_unmap;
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
unsigned Worker::creation(uint32_t *target, long *label, uint32_t *flags, unsigned *items,
                          Family *f)
{
  static long const kinds[] = {0, ZV_PROTO_KOBJECT, ZV_PROTO_TASK, ZV_PROTO_THREAD,
                               ZV_PROTO_FACTORY, ZV_PROTO_IRQ_SENDER, ZV_PROTO_SEMAPHORE};
  uint32_t *const v = u()->values;
  bool const child = chance(90);
  *target = child ? sel(Child_factory) : sel(pool_slot());
  if (child)
    *f = Child_creation;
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
uint32_t Worker::random_target()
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

uint32_t Worker::random_flags()
{
  static uint32_t const common[] = {ZV_SYSF_CALL, ZV_SYSF_CALL, ZV_SYSF_CALL, ZV_SYSF_SEND,
                                    ZV_SYSF_RECV, ZV_SYSF_WAIT, ZV_SYSF_REPLY_AND_WAIT,
                                    ZV_SYSF_SEND_AND_WAIT};
  return chance(85) ? common[below(8)] : below(16);
}

// The restrictions of the header, applied to whatever was drawn.
void Worker::make_safe(uint32_t *selector, long *label, unsigned words, unsigned items)
{
  Cap_selector const s(*selector);
  uint32_t *const v = u()->values;
  bool const on_self = s.is_reply() || s.is_self();
  uint32_t const slot = on_self ? 0 : s.index();

  // A selector that resolves to a slot this program must not touch (the
  // self bit and the reply bit come first in the kernel's look-up).
  if (!on_self && s.index_valid()
      && (slot == 2 || slot == 3 || slot == 4 || slot == 10
          || (slot >= Infra_base && slot < Infra_end)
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
  // The initial ICU and log have copies in the pool: the rules for them
  // hold for every slot.
  if (!on_self && s.index_valid() && *label == 0 && v[0] == 1)
    v[0] = 2;
  if (!on_self && s.index_valid() && *label == ZV_PROTO_LOG && (v[0] & 0xffff) == 0)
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

// The log, the interrupt controller or the scheduler into the pool,
// without the right to delete them: the pool's operations reach
// kernel-created objects, too.
void Worker::copy_kernel_object()
{
  static uint32_t const initial[] = {5, 6, 7};
  uint32_t const from = initial[below(3)];
  uint32_t const to = pool_slot();
  long const a = copy_cap(from, to, ZV_CAP_FPAGE_RWS);
  ++_count;
  check(Pool_copy, sel(1), Msg_tag(ZV_PROTO_TASK, 3, 1, 0), a);
}

void Worker::check(Family f, uint32_t selector, Msg_tag tag, long answer)
{
  if (allowed(f, tag.label(), answer))
    return;
  add(&shared.bad, 1);
  // The first few go out whole, for the replay.
  if (add(&shared.bad_reported, 1) <= 8)
    out << "HOSTILE: bad answer " << answer << " (" << family_names[f] << ") thread " << _n
        << " invocation " << _count << " sel " << Hex{selector} << " tag " << Hex{tag.raw()}
        << "\n";
}

void Worker::one_invocation()
{
  uint32_t *const v = u()->values;
  uint32_t target, flags;
  long label;
  unsigned words, items;
  Family f = Any_request;

  uint32_t const kind = below(100);
  if (kind < 1)
    return copy_kernel_object();
  if (kind < 12)
    words = creation(&target, &label, &flags, &items, &f);
  else if (kind < 45)
    {
      words = structured(&target, &label, &flags, &items, &f);
      // Now and then a field or the layout is off.
      if (chance(20))
        {
          v[below(8)] ^= 1u << below(32);
          f = Any_request;
        }
      if (chance(10))
        {
          words = below(8);
          f = Any_request;
        }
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
  // The rules may have sent the request elsewhere.
  if ((selector & ~0xfu) != (target & ~0xfu))
    f = Any_request;
  receive_items();
  uint32_t tag_flags = chance(90) ? 0 : rnd() & 0xf000;
  if (tag_flags)
    f = Any_request;
  uint32_t const to = timeouts();
  Msg_tag const tag(label, words, items, tag_flags);
#ifdef HOSTILE_TRACE
  out << "T " << _n << " " << _count << " " << Hex{selector} << " " << Hex{tag.raw()} << " "
      << Hex{to} << " " << Hex{u()->buf_desc} << " " << Hex{v[0]} << " " << Hex{v[1]} << " "
      << Hex{v[2]} << " " << Hex{v[3]} << "\n";
#endif
  auto &now = shared.now[_n];
  store(&now.selector, selector);
  store(&now.tag, tag.raw());
  store(&now.timeouts, to);
  store(&now.mr0, v[0]);
  store(&now.count, _count);
  Zv::Ipc_result const r = Zv::invoke(selector, tag, to, chance(90) ? 0 : rnd());
  // An object without a receive phase may leave the tag as it was sent,
  // with the error flag this program may have set in it: no IPC error.
  long const answer = r.tag.raw() == tag.raw() ? long(tag.label()) : result(r);
  clear_deadlines();
  ++_count;
  check(f, selector, tag, answer);
#ifdef HOSTILE_TRACE
  // Replaying a seed: the first invocation after which a fixed slot is
  // gone.
  for (uint32_t s = 1; s <= 7; ++s)
    if (cap_valid(sel(s)) != 1)
      {
        out << "HOSTILE: slot " << s << " gone after " << _count << " of thread " << _n << "\n";
        for (;;)
          sleep_ms(1000);
      }
#endif
}

void worker_entry()
{
  unsigned const n = add(&shared.started, 1) - 1;
  Worker w(n);
  for (uint32_t i = 0; i < rounds_each; ++i)
    {
      w.one_invocation();
      add(&shared.invocations, 1);
    }
  add(&shared.finished, 1);
  for (;;)
    Zv::wait();
}

// ------------------------------------------------------------ fault task

// The reader's pages: lent to the fault task by the main thread, written
// by the reader only.
struct alignas(4096) Reader_page
{
  uint32_t reads;
  uint32_t stack[1000];
} reader_page;

uint32_t window_pages[Window_pages][1024] __attribute__((aligned(4096)));

// In the fault task: reads its window, page by page, for ever; nothing
// but this page's own code, its page and the window.
__attribute__((noinline, aligned(64))) void reader_entry()
{
  for (uint32_t k = 0;; k = (k + 7) % Window_pages)
    {
      (void)*reinterpret_cast<uint32_t const volatile *>(Window + (k << 12));
      __atomic_store_n(&reader_page.reads, reader_page.reads + 1, __ATOMIC_RELAXED);
    }
}

// The fault task's pager: a read-only page of its window for a fault
// there, a refusal for any other page (another task may have got this
// pager's gate from the pool), and no answer to exceptions.
void pager_entry()
{
  Zv::Utcb *const t = u();
  Zv::Ipc_result r = Zv::wait();
  for (;;)
    {
      if (r.tag.has_error() || (r.label & ~3u) != Pager_label)
        {
          r = Zv::wait();
          continue;
        }
      if (r.tag.label() != ZV_PROTO_PAGE_FAULT)
        {
          add(&shared.pager_exceptions, 1);
          r = Zv::wait();
          continue;
        }
      uint32_t const page = t->values[0] & ~0xfffu;
      if (page < Window || page >= Window + (Window_pages << 12))
        {
          add(&shared.pager_refused, 1);
          r = Zv::reply_and_wait(Msg_tag(-1, 0, 0, 0));
          continue;
        }
      add(&shared.pager_faults, 1);
      t->values[0] = page | Page_attr_cached | uint32_t(ZV_ITEM_MAP);
      t->values[1] = Zv_fpage::mem(reinterpret_cast<uint32_t>(window_pages[(page - Window) >> 12]),
                                   12, ZV_FPAGE_RO).raw();
      r = Zv::reply_and_wait(Msg_tag(0, 0, 1, 0));
    }
}

struct
{
  uint32_t made, last_reads;
  unsigned quiet;
} fault_task;

uint32_t page_of(void const *p) { return reinterpret_cast<uint32_t>(p) & ~0xfffu; }

// A new fault task with a running reader, its capability also in the
// pool (with every right: the pool may delete it). False on a failure.
bool make_fault_task(uint32_t pool_slot)
{
  drop_cap(Reader);
  drop_cap(Fault_task);
  for (auto &p : window_pages)
    p[0] = 1;                                  // mapped here
  store(&reader_page.reads, 0);
  // The reader's code (two pages: it may cross into the next) and its
  // page.
  uint32_t const code = page_of(reinterpret_cast<void const *>(&reader_entry));
  auto lend = [](uint32_t page, unsigned rights) {
    return task_map(sel(Fault_task), 1, page | ZV_ITEM_MAP, Zv_fpage::mem(page, 12, rights).raw());
  };
  if (create_task(Fault_task, Zv_fpage::mem(Fault_utcb, 12).raw()) != 0
      || task_map(sel(Fault_task), 1, sel(4) | ZV_ITEM_MAP, obj_fp(Pager_gate)) != 0
      || lend(code, ZV_FPAGE_RX) != 0 || lend(code + 0x1000, ZV_FPAGE_RX) != 0
      || task_map(sel(Fault_task), 1, page_of(&reader_page) | ZV_ITEM_MAP,
                  Zv_fpage::mem(page_of(&reader_page), 12, ZV_FPAGE_RW).raw()) != 0
      || !start_thread(Reader, Fault_task, Fault_utcb, reader_entry,
                       reader_page.stack + sizeof(reader_page.stack) / 4)
      || !run_on(Reader, fault_task.made % ncpus)
      || copy_cap(Fault_task, pool_slot, ZV_CAP_FPAGE_RWSD) != 0)
    return false;
  ++fault_task.made;
  fault_task.last_reads = 0;
  fault_task.quiet = 0;
  return true;
}

// The main thread's look every few milliseconds: a deleted fault task, or
// a reader that stopped (its pages taken away for good), is made anew.
void keep_fault_task(uint32_t pool_slot)
{
  uint32_t const reads = load(&reader_page.reads);
  bool const gone = cap_valid(sel(Fault_task)) != 1;
  fault_task.quiet = reads == fault_task.last_reads ? fault_task.quiet + 1 : 0;
  fault_task.last_reads = reads;
  if ((gone || fault_task.quiet > 20) && !make_fault_task(pool_slot))
    out << "HOSTILE: FAIL fault task " << fault_task.made << ", error " << Hex{u()->error} << "\n";
}

}

int main(uint32_t)
{
  init_out();
  ncpus = __builtin_popcount(settled_cpu_mask());
  workers = ncpus < 2 ? 2 : ncpus > unsigned(Max_workers) ? unsigned(Max_workers) : ncpus;
  rounds_each = HOSTILE_ROUNDS / workers;
  uint32_t const rounds = rounds_each * workers;
  out << "HOSTILE: seed " << Hex{HOSTILE_SEED} << ", " << rounds << " invocations, " << workers
      << " threads on " << ncpus << " cpus\n";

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

  if (!start_on(Pager_thread, 6, pager_entry, pager_stack + Stack_words, ncpus - 1)
      || create_gate(Pager_gate, Pager_thread, Pager_label) != 0 || !make_fault_task(Pool_base))
    {
      out << "HOSTILE: FAIL fault task set-up, error " << Hex{u()->error} << "\n";
      return 0;
    }
  for (unsigned k = 0; k < workers; ++k)
    if (!start_on(Worker_base + k, 1 + k, worker_entry,
                            worker_stacks[k] + Stack_words, k % ncpus))
      {
        out << "HOSTILE: FAIL worker " << k << "\n";
        return 0;
      }

  // The threads' progress, and the fault task kept alive. A thread blocks
  // a few milliseconds at most: a minute without any progress is a hang.
  uint32_t shown = 0, last = 0;
  unsigned still = 0;
  for (unsigned t = 0; load(&shared.finished) < workers; ++t)
    {
      sleep_ms(10);
      keep_fault_task(Pool_base + (t & (Pool_size - 1)));
      uint32_t const n = load(&shared.invocations);
      for (; shown + Progress_step <= n; shown += Progress_step)
        out << "HOSTILE: " << shown + Progress_step << " invocations\n";
      still = n == last ? still + 1 : 0;
      last = n;
      if (still > 6000)
        {
          out << "HOSTILE: FAIL no progress after " << n << " invocations\n";
          for (unsigned k = 0; k < workers; ++k)
            {
              auto const &w = shared.now[k];
              out << "HOSTILE: thread " << k << " at " << load(&w.count) << ": sel "
                  << Hex{load(&w.selector)} << " tag " << Hex{load(&w.tag)} << " timeouts "
                  << Hex{load(&w.timeouts)} << " mr0 " << Hex{load(&w.mr0)} << "\n";
            }
          return 0;
        }
    }

  // The fault task and everything in it go first, then every pool task
  // is emptied (capabilities inside pool tasks may keep objects alive in
  // cycles: a task holding its own capability), then the pool.
  uint32_t const faults = load(&shared.pager_faults);
  for (unsigned k = 0; k < workers; ++k)
    drop_cap(Worker_base + k);
  drop_cap(Reader);
  drop_cap(Fault_task);
  for (uint32_t p = Pool_base; p < Pool_base + Pool_size; ++p)
    {
      u()->values[0] = 1;
      u()->values[1] = 0xc0000000;
      u()->values[2] = Zv_fpage::obj(0, 18, ZV_CAP_FPAGE_RWSD).raw();
      Zv::call(sel(p), Msg_tag(ZV_PROTO_TASK, 3, 0, 0), Zero_timeouts);
    }
  unmap_own(Pool_base, Pool_order);
  // A receive buffer below 0x1000 with the map bits names slot 0: what
  // was created or received there is this program's too.
  unmap_own(0, 0);
  Fill const after = probe.settled(&before);

  bool slots_ok = true;
  for (uint32_t s = 1; s <= 7; ++s)
    slots_ok = slots_ok && cap_valid(sel(s)) == 1;
  out << "HOSTILE: fault task made " << fault_task.made << " times, " << faults
      << " faults served, " << load(&shared.pager_refused) << " refused\n";
  out << "HOSTILE: done " << load(&shared.invocations) << " invocations, seed "
      << Hex{HOSTILE_SEED} << ", " << load(&shared.bad) << " bad answers, slots "
      << (slots_ok ? "ok" : "LOST");
  if (after == before)
    out << ", quota ok\n";
  else
    out << ", quota LEAK " << long(before.limits) - long(after.limits) << "\n";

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
