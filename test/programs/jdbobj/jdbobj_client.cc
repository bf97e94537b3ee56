// The kernel's debugger object (slot 10) driven from the root task's slot,
// with the kernel test pager: prints on the kernel console, requests it
// refuses, debug IDs, object names and their fixed pool, names given by
// threads on every CPU at once, the stops in the debugger, for which the
// board test types "g", and the trace dumps. One line per case ("KT:
// <name> ok|FAIL ..."), markers for the board test ("KJ: ...").

#include <stdint.h>
#include <string.h>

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

enum : uint32_t
{
  Jdb = ZV_BASE_DEBUGGER_CAP,
  Empty_slot = 0x1f,
  Shared = 0x20,                       // the object all racers name
  Racer_slot = 0x21,                   // the racers' threads
  Pool_base = 0x100,                   // objects for names
  Pool_objects = 300,                  // more than the pool's records
  Names = 292,                         // the pool's records
  Racers = 3,
  Racer_names = 60,
  Racer_rounds = 200,
  Stack_words = 1024,
};

Msg_tag tag(long label, unsigned words, unsigned items = 0)
{ return Msg_tag(label, words, items, 0); }

void sleep_ms(unsigned ms)
{
  using W = Zv::Ipc_timeout_word;
  for (unsigned i = 0; i < ms; ++i)
    Zv::receive(ZV_INVALID_CAP, W::pair(W::never(), W::relative(1000, 0)));
}

long jdb(unsigned words, unsigned items = 0, long label = ZV_PROTO_DEBUGGER)
{ return result(Zv::call(Jdb, tag(label, words, items))); }

// An object operation on the capability in slot.
long obj_op(uint32_t op, uint32_t slot, unsigned words = 1)
{
  u()->values[0] = op;
  u()->values[words] = ZV_ITEM_MAP;
  u()->values[words + 1] = obj_fp(slot);
  return jdb(words, 1);
}

// An object operation with one word in the reply: that word, or ~0.
uint32_t obj_word(uint32_t op, uint32_t slot, uint32_t mr1 = 0)
{
  u()->values[0] = op;
  u()->values[1] = mr1;
  u()->values[2] = ZV_ITEM_MAP;
  u()->values[3] = obj_fp(slot);
  Zv::Ipc_result r = Zv::call(Jdb, tag(ZV_PROTO_DEBUGGER, 2, 1));
  if (r.tag.has_error() || r.tag.label() || r.tag.words() != 1)
    return ~0u - 1;
  return u()->values[0];
}

// Operation 0x101: the slot's debug ID.
uint32_t id_of(uint32_t slot) { return obj_word(0x101, slot); }

// Operation 0x100: names the object in slot; the reply label.
long name(uint32_t slot, char const *n)
{
  unsigned const len = strlen(n);
  unsigned const words = 1 + (len + 4) / 4;
  memset(&u()->values[1], 0, (words - 1) * 4);
  memcpy(&u()->values[1], n, len);
  return obj_op(0x100, slot, words);
}

// Operation 0x105: the name of the object with the debug ID into buf (17
// bytes); the reply label.
long name_of(uint32_t id, char *buf)
{
  u()->values[0] = 0x105;
  u()->values[1] = id;
  u()->values[2] = ZV_ITEM_MAP;
  u()->values[3] = obj_fp(Jdb >> ZV_CAP_SHIFT);
  Zv::Ipc_result r = Zv::call(Jdb, tag(ZV_PROTO_DEBUGGER, 2, 1));
  long const l = result(r);
  if (l == 0 && r.tag.words() == 5)
    memcpy(buf, u()->values, 17);
  return l;
}

long create_semaphore(uint32_t slot)
{
  u()->values[0] = uint32_t(ZV_PROTO_SEMAPHORE);
  return create(ZV_BASE_FACTORY_CAP, slot, tag(ZV_PROTO_FACTORY, 1));
}

unsigned passed, total;

bool kt(char const *what, bool ok, char const *detail = "", uint32_t got = 0)
{
  ++total;
  passed += ok;
  return check(what, ok, detail, got);
}

// ----------------------------------------------------------------- prints

void print(uint32_t op, uint32_t v, unsigned words = 2)
{
  u()->values[0] = op;
  u()->values[1] = v;
  jdb(words);
}

void print_cases()
{
  // The stream writes whole lines: the kernel's prints come after it.
  out << "KJ: prints [\n";
  print(0x003, 0xdeadbeef);
  print(0x004, 0x12345678);
  print(0x005, 0x12345678);
  print(0x006, 0x12345678);
  print(0x007, 0x12345678);
  print(0x008, 1234);
  print(0x001, '!');
  // A text whose length reaches beyond the words sent: four characters.
  memcpy(&u()->values[2], "abcdefgh", 8);
  print(0x002, 100, 3);
  // Groups other than 1, 2 and 4 print by the low byte.
  print(0x305, 0x12345678);
  out << "]\n";
}

// --------------------------------------------------------------- refusals

void refusal_cases()
{
  kt("other protocol", jdb(0, 0, ZV_PROTO_LOG) == -ZV_EBADPROTO);
  u()->values[0] = 3;
  kt("other protocol with words", jdb(2, 0, ZV_PROTO_LOG) == -ZV_EBADPROTO);
  u()->values[0] = ZV_ITEM_MAP;
  u()->values[1] = obj_fp(1);
  kt("item without a word", jdb(0, 1) == -ZV_EMSGTOOSHORT);
  u()->values[0] = 0x003;
  kt("print without its value", jdb(1) == -ZV_EMSGTOOSHORT);
  struct { uint32_t op; } const unknown[] = {{0x206}, {0x400}, {0x30a}, {0x009}};
  for (auto const &c : unknown)
    {
      u()->values[0] = c.op;
      long const r = jdb(2);
      kt("unknown operation", r == -ZV_ENOSYS, "op", c.op);
    }
  u()->values[0] = 0x204;
  kt("trace values without their text", jdb(4) == -ZV_EMSGTOOSHORT);
  u()->values[0] = 0x201;
  u()->values[1] = 4;
  memcpy(&u()->values[2], "jdb!", 4);
  kt("trace text", jdb(3) == 0);
  u()->values[0] = 0x101;
  kt("object operation without its item", jdb(1) == -ZV_EINVAL);
  kt("object operation on an empty slot", obj_op(0x101, Empty_slot) == -ZV_EINVAL);
  u()->values[0] = 0x101;
  u()->values[1] = ZV_ITEM_MAP;
  u()->values[2] = Zv_fpage::mem(0x40000000, 12, ZV_FPAGE_RWX).raw();
  long const r = jdb(1, 1);
  kt("object operation with a memory item", r == -2000 - long(Zv::Ipc_error::Snd_overflow),
     "got", uint32_t(r));
  u()->values[0] = 0x107;
  u()->values[1] = ZV_ITEM_MAP;
  u()->values[2] = obj_fp(1);
  kt("object operation nobody serves", jdb(1, 1) == -ZV_ENOSYS);
}

// ------------------------------------------------------------------- IDs

void id_cases()
{
  uint32_t const thread = id_of(ZV_BASE_THREAD_CAP >> ZV_CAP_SHIFT);
  out << "KJ: thread id " << Hex{thread} << "\n";
  uint32_t const copy = Empty_slot + 0x40;
  kt("id of a copy", copy_cap(ZV_BASE_THREAD_CAP >> ZV_CAP_SHIFT, copy, ZV_CAP_FPAGE_RW) == 0
                     && id_of(copy) == thread);
  drop_cap(copy);
  kt("ids differ", id_of(ZV_BASE_TASK_CAP >> ZV_CAP_SHIFT) != thread);
  uint32_t const none = obj_word(0x102, 1, 0);
  kt("no object at 0", none == ~0u, "got", none);
}

// ------------------------------------------------------------ log events

// A log-event request: MR1 and a text from MR2 on, words in all.
long log_op(uint32_t op, uint32_t mr1, char const *text, unsigned words)
{
  memset(&u()->values[2], 0, 16);
  if (text)
    memcpy(&u()->values[2], text, strlen(text));
  u()->values[0] = op;
  u()->values[1] = mr1;
  u()->values[words] = ZV_ITEM_MAP;
  u()->values[words + 1] = obj_fp(1);
  Zv::Ipc_result r = Zv::call(Jdb, tag(ZV_PROTO_DEBUGGER, words, 1));
  long const l = result(r);
  return l == 0 && r.tag.words() == 1 ? long(u()->values[0]) : l;
}

void log_event_cases()
{
  long const csw = log_op(0x103, 0, "csw", 3);
  kt("find an event by its tag", csw >= 9 && csw < 9 + 256, "type", uint32_t(csw));
  kt("and by its name", log_op(0x103, 0, "Context switch", 6) == csw);
  kt("an unknown event", log_op(0x103, 0, "no such", 4) == -1);
  kt("find needs a name", log_op(0x103, 0, nullptr, 2) == -ZV_EINVAL);
  kt("find from beyond the table", log_op(0x103, 255, "csw", 3) == -ZV_EINVAL);
  kt("switch on", log_op(0x104, 1, "csw", 3) == 0);
  kt("switch off", log_op(0x104, 0, "csw", 3) == 0);
  u()->values[0] = 0x106;
  u()->values[1] = 0;
  u()->values[2] = ZV_ITEM_MAP;
  u()->values[3] = obj_fp(1);
  Zv::Ipc_result r = Zv::call(Jdb, tag(ZV_PROTO_DEBUGGER, 2, 1));
  char const *n = reinterpret_cast<char const *>(u()->values);
  unsigned const len = strlen(n);
  unsigned const both = len + 1 + strlen(n + len + 1) + 1;
  kt("name and tag of the first record", result(r) == 0 && len && r.tag.words() == (both + 3) / 4,
     "words", r.tag.words());
  kt("name beyond the table", log_op(0x106, 255, nullptr, 2) == -ZV_EINVAL);
  kt("name with a word too many", log_op(0x106, 0, nullptr, 3) == -ZV_EINVAL);
}

// ----------------------------------------------------------------- names

void name_cases()
{
  uint32_t const self = ZV_BASE_THREAD_CAP >> ZV_CAP_SHIFT;
  uint32_t const id = id_of(self);
  char buf[17];
  kt("name", name(self, "jdbobj") == 0 && name_of(id, buf) == 0 && !strcmp(buf, "jdbobj"));
  kt("name of 20 characters", name(self, "a name of twenty chr") == 0 && name_of(id, buf) == 0
                              && !memcmp(buf, "a name of twenty", 16) && buf[16] == 0);
  u()->values[0] = 0x100;
  u()->values[1] = ZV_ITEM_MAP;
  u()->values[2] = obj_fp(self);
  kt("empty name", jdb(1, 1) == 0 && name_of(id, buf) == 0 && !memcmp(buf, "\0\0\0\0\0\0\0\0", 8));
  kt("name of an unnamed object", create_semaphore(Shared) == 0
                                  && name_of(id_of(Shared), buf) == -ZV_ENOENT);
  kt("name of no object", name_of(0xfffff, buf) == -ZV_ENOENT);
  name(self, "jdbobj-main");
}

// The names the pool still takes, on objects from slot base on.
unsigned names_left(uint32_t base)
{
  unsigned n = 0;
  char text[8] = "p";
  for (; n < Pool_objects; ++n)
    {
      if (create_semaphore(base + n) != 0)
        break;
      text[1] = char('0' + n % 10);
      if (name(base + n, text) != 0)
        break;
    }
  return n;
}

void drop_pool(uint32_t base)
{
  for (unsigned n = 0; n <= Pool_objects; ++n)
    drop_cap(base + n);
}

// ------------------------------------------------------------------ races

uint32_t racer_stacks[Racers][Stack_words] __attribute__((aligned(8)));
uint32_t volatile racers_done;

// Racer k names its own objects and, between them, the shared one.
template<unsigned K>
void racer()
{
  char mine[8] = {'r', char('0' + K), 0};
  char shared[8] = {'s', char('0' + K), 0};
  for (unsigned i = 0; i < Racer_rounds; ++i)
    {
      name(Shared, shared);
      if (i < Racer_names)
        {
          mine[2] = char('a' + i % 26);
          name(Pool_base + K * Racer_names + i, mine);
        }
    }
  __atomic_add_fetch(&racers_done, 1, __ATOMIC_RELEASE);
  Zv::receive(ZV_INVALID_CAP, 0);
}

void (*const racer_entries[Racers])() = {racer<0>, racer<1>, racer<2>};

void race_cases(uint32_t cpus)
{
  unsigned const ncpus = __builtin_popcount(cpus);
  for (unsigned n = 0; n < Racers * Racer_names; ++n)
    create_semaphore(Pool_base + n);
  bool started = true;
  for (unsigned k = 0; k < Racers; ++k)
    {
      uint32_t const t = Racer_slot + k;
      started = started && create_thread(t) == 0
                && control_bind(t, 1, 0xffff0000 + 0x200 * (k + 1)) == 0
                && ex_regs(sel(t), 0, reinterpret_cast<uint32_t>(racer_entries[k]),
                           reinterpret_cast<uint32_t>(racer_stacks[k] + Stack_words)) == 0;
      u()->values[0] = 1;
      u()->values[1] = 0;
      u()->values[2] = 1u << ((k + 1) % ncpus);
      u()->values[3] = 1;
      u()->values[4] = 0;
      u()->values[5] = ZV_ITEM_MAP;
      u()->values[6] = obj_fp(t);
      Zv::Ipc_result r = Zv::call(ZV_BASE_SCHEDULER_CAP, tag(ZV_PROTO_SCHEDULER, 5, 1));
      started = started && result(r) == 0;
    }
  kt("racers started", started);
  for (unsigned i = 0; i < 3000 && __atomic_load_n(&racers_done, __ATOMIC_ACQUIRE) < Racers; ++i)
    sleep_ms(10);
  kt("racers done", racers_done == Racers, "done", racers_done);

  char buf[17];
  kt("shared name from a racer", name_of(id_of(Shared), buf) == 0 && buf[0] == 's'
                                 && buf[1] >= '0' && buf[1] < char('0' + Racers) && !buf[2]);
  bool own = true;
  for (unsigned k = 0; k < Racers; ++k)
    for (unsigned i = 0; i < Racer_names; ++i)
      own = own && name_of(id_of(Pool_base + k * Racer_names + i), buf) == 0 && buf[0] == 'r'
            && buf[1] == char('0' + k) && buf[2] == char('a' + i % 26);
  kt("racers' names", own);
}

// After the race: one record each for this thread, the shared object and
// the racers' objects, and no more than the pool holds.
void pool_cases()
{
  uint32_t const base = Pool_base + Racers * Racer_names;
  unsigned const left = names_left(base);
  kt("no record lost in the race", left == Names - 2 - Racers * Racer_names, "left", left);
  kt("a full pool refuses", name(base + left, "one more") == -ZV_ENOMEM);
  kt("renaming needs no record", name(Pool_base, "renamed") == 0);
  // A named object that goes frees its record (after its grace period).
  drop_cap(Pool_base);
  bool again = false;
  for (unsigned i = 0; i < 300 && !again; ++i)
    {
      again = name(base + left, "freed") == 0;
      if (!again)
        sleep_ms(10);
    }
  kt("a deleted object's record is free again", again);
  drop_pool(Pool_base);
}

// ---------------------------------------------------------------- stops

void stop_cases()
{
  out << "KJ: stop user\n";
  kt("stop", jdb(0) == 0);
  u()->values[0] = 0;
  u()->values[1] = 9;
  memcpy(&u()->values[2], "hello jdb", 9);
  out << "KJ: stop with text\n";
  kt("stop with text", jdb(5) == 0);
  // Commands behind "*#" run without a stop; "*#" alone is a text.
  u()->values[1] = 6;
  memcpy(&u()->values[2], "*#Jh30\0\0", 8);
  kt("commands", jdb(4) == 0);
  out << "KJ: stop with *#\n";
  u()->values[1] = 2;
  kt("stop with *#", jdb(4) == 0);
  // The trace dump, from the mode the debugger is in: short, then long
  // (switched at the stop between).
  static char const *const modes[] = {"short", "long"};
  for (char const *mode : modes)
    {
      u()->values[0] = 0x203;
      out << "KJ: dump in " << mode << " mode\n";
      kt("dump", jdb(1) == 0);
      out << "KJ: stop after the dump\n";
      kt("stop after the dump", jdb(0) == 0);
    }
}

}

int main(uint32_t)
{
  init_out();
  out << "KJ: start\n";
  uint32_t const cpus = settled_cpu_mask();
  print_cases();
  refusal_cases();
  id_cases();
  log_event_cases();
  name_cases();
  race_cases(cpus);
  pool_cases();
  stop_cases();
  out << "KJ: done " << passed << "/" << total << "\n";
  Zv::receive(ZV_INVALID_CAP, 0);
  return 0;
}
