// The board-test client of kiv's name spaces and boot file system,
// started by kiv in the place of the per-task runtime. It finds "rom" and
// "rwfs" among its named capabilities, reads every file their listings
// name through its dataspace ("KT: file <fs>/<name> size <n> hash <h>",
// an FNV-1a hash of the bytes), and queries, registers and unlinks names
// in a name space of its own, one line per case, ending with
// "KT: done <passed>/<cases>".

#include <stdint.h>
#include <string.h>

#include <zv/cap_selector.h>
#include <zv/dataspace_protocol.h>
#include <zv/error_codes.h>
#include <zv/factory_args.h>
#include <zv/fpage.h>
#include <zv/invoke.h>
#include <zv/meta.h>
#include <zv/namespace_protocol.h>
#include <zv/protocols.h>

#include "board_client.h"
#include "ktest_out.h"
#include "ktest_sys.h"

using namespace Ktest;

namespace {

using Zv::Msg_tag;
namespace Ns = Zv::Ns;

// A step of a case: a failing one is named on a line of its own.
bool step(bool ok, char const *what, long got = 0)
{
  if (!ok)
    out << "KT:   failed: " << what << " (" << got << ")\n";
  return ok;
}

#define STEP(call, want) ({ long const got_ = (call); step(got_ == (want), #call, got_); })
#define IS(cond) step((cond), #cond)

enum : uint32_t
{
  First_cap = 0x200000,                 // where received capabilities go
  Race_cap = 0x100000,                  // a racer's receive slot, one per racer
  Thread_slot = 0x40,                   // and upwards, one per racer
  Win = 0x20000000,                     // windows onto files, 16 MB each
  Win_size = 0x1000000,
  Ps = 0x1000,
  Max_files = 16,
  Rounds = 64,
  Nothing_mapped = 2,                   // in a received item's first word
};

constexpr uint32_t All = uint32_t(Ns::Rw) | Ns::Strong;   // register flags: every right

char const ns_iface[] = "N4Orvu9NamespaceE";
uint32_t mem, rom, rwfs;
uint32_t own;                           // a name space of the client's
uint32_t next_cap = First_cap;
char rest[Ns::Max_name + 1];

uint32_t new_cap()
{
  uint32_t const c = next_cap;
  next_cap += 0x1000;
  return c;
}

// ------------------------------------------------------ the protocol

// The name behind MR[at - 1] = its length.
unsigned put_name(unsigned at, char const *name)
{
  unsigned const len = unsigned(strlen(name));
  u()->values[at - 1] = len;
  memcpy(&u()->values[at], name, len);
  return at + (len + 3) / 4;
}

// A query whose capability goes to the slot of dest; the rest of the
// name in rest.
long query(uint32_t ns, char const *name, uint32_t dest)
{
  u()->values[0] = Ns::Op_query;
  unsigned const words = put_name(2, name);
  u()->buf_desc = 0;
  u()->buffers[0] = dest | ZV_RCV_ITEM_SINGLE_CAP;
  long const r = Kt::ask(ns, Msg_tag(ZV_PROTO_NAMESPACE, words, 0, 0));
  if (r >= 0)
    {
      unsigned const n = u()->values[1] < Ns::Max_name ? u()->values[1] : unsigned(Ns::Max_name);
      memcpy(rest, &u()->values[2], n);
      rest[n] = 0;
    }
  return r;
}

// Registers the capability cap (0: none) with the rights under the name.
long reg(uint32_t ns, uint32_t flags, char const *name, uint32_t cap,
         unsigned rights = ZV_CAP_FPAGE_RWS)
{
  u()->values[0] = Ns::Op_register;
  u()->values[1] = flags;
  unsigned const words = put_name(3, name);
  u()->values[words] = ZV_ITEM_MAP;
  u()->values[words + 1] = Kt::obj_item(cap, rights);
  return Kt::ask(ns, Msg_tag(ZV_PROTO_NAMESPACE, words, cap ? 1 : 0, 0));
}

long unlink(uint32_t ns, char const *name)
{
  u()->values[0] = Ns::Op_unlink;
  return Kt::ask(ns, Msg_tag(ZV_PROTO_NAMESPACE, put_name(2, name), 0, 0));
}

// A second capability to the object with fewer rights.
uint32_t reduced(uint32_t cap, unsigned rights)
{
  uint32_t const dest = new_cap();
  return copy_cap(cap >> ZV_CAP_SHIFT, dest >> ZV_CAP_SHIFT, rights) == 0 ? dest : 0;
}

bool same(uint32_t a, uint32_t b) { return cap_same(a, b) == 1; }

// A name from a prefix and two numbers in hexadecimal.
char const *name_of(char *buf, char prefix, unsigned a, unsigned b)
{
  static char const hex[] = "0123456789abcdef";
  unsigned n = 0;
  buf[n++] = prefix;
  buf[n++] = hex[a & 15];
  buf[n++] = '.';
  for (int s = 12; s >= 0; s -= 4)
    buf[n++] = hex[(b >> s) & 15];
  buf[n] = 0;
  return buf;
}

// ----------------------------------------------------------- the files

unsigned windows;
bool not_mapped;

// Maps the dataspace's pages one by one into a window of its own and
// answers its address; its size in *size. 0 when a request fails.
uint32_t map_file(uint32_t ds, uint32_t *size, unsigned rights = ZV_FPAGE_RO)
{
  u()->values[0] = Zv::Ds::Op_info;
  if (Kt::ask(ds, Msg_tag(ZV_PROTO_DATASPACE, 1, 0, 0)) || windows == Max_files)
    return 0;
  *size = u()->values[0];
  uint32_t const win = Win + windows++ * Win_size;
  if (*size > Win_size)
    return 0;
  for (uint32_t off = 0; off < *size; off += Ps)
    {
      uint32_t const w[] = {Zv::Ds::Op_map, 0, off, 0, win + off, 0, rights};
      memcpy(u()->values, w, sizeof(w));
      u()->buf_desc = 0;
      u()->buffers[0] = ZV_ITEM_MAP;
      u()->buffers[1] = Zv_fpage::mem(win + off, 12, ZV_FPAGE_RWX).raw();
      if (Kt::ask(ds, Msg_tag(ZV_PROTO_DATASPACE, 7, 0, 0)))
        return 0;
      // Memory kiv does not hold itself reaches nobody.
      if (u()->values[0] & Nothing_mapped)
        {
          not_mapped = true;
          return 0;
        }
    }
  return win;
}

uint32_t fnv(uint8_t const volatile *p, uint32_t n)
{
  uint32_t h = 2166136261u;
  for (uint32_t i = 0; i < n; ++i)
    h = (h ^ p[i]) * 16777619u;
  return h;
}

// Reads the listing of the name space and every file it names; a
// writable file is written and read back, its first byte restored.
bool read_files(uint32_t ns, char const *fs, bool writable)
{
  uint32_t const dir = new_cap();
  if (query(ns, ".dirinfo", dir))
    {
      out << "KT: " << fs << " has no listing\n";
      return true;
    }
  uint32_t size;
  uint32_t const text = map_file(dir, &size);
  if (!text)
    return false;
  out << "KT: file " << fs << "/.dirinfo size " << size << " hash "
      << Hex{fnv(reinterpret_cast<uint8_t const volatile *>(text), size)} << "\n";
  char const *p = reinterpret_cast<char const *>(text), *end = p + size;
  bool ok = true;
  while (p < end && ok)
    {
      unsigned len = 0;
      while (p < end && *p >= '0' && *p <= '9')
        len = len * 10 + unsigned(*p++ - '0');
      if (p == end || *p++ != ':' || len > Ns::Max_name || unsigned(end - p) <= len
          || p[len] != '\n')
        return false;
      char name[Ns::Max_name + 1];
      memcpy(name, p, len);
      name[len] = 0;
      p += len + 1;
      uint32_t const ds = new_cap();
      uint32_t fsize = 0;
      not_mapped = false;
      uint32_t const at = query(ns, name, ds) == 0 ? map_file(ds, &fsize) : 0;
      ok = at != 0 || not_mapped;
      if (not_mapped)
        out << "KT: file " << fs << "/" << name << " not mapped\n";
      if (at)
        out << "KT: file " << fs << "/" << name << " size " << fsize << " hash "
            << Hex{fnv(reinterpret_cast<uint8_t const volatile *>(at), fsize)} << "\n";
      if (at && writable)
        {
          uint32_t const w = map_file(ds, &fsize, ZV_FPAGE_RW);
          auto *b = reinterpret_cast<uint8_t volatile *>(w);
          uint8_t const old = w ? b[0] : 0;
          if (w)
            b[0] = uint8_t(old ^ 0x5a);
          ok = w && reinterpret_cast<uint8_t volatile *>(at)[0] == uint8_t(old ^ 0x5a);
          if (w)
            b[0] = old;
        }
    }
  return ok;
}

// ------------------------------------------------------------ the cases

// "rom" holds the runtime "orvu" (this program); "rwfs" is the other.
bool find_name_spaces()
{
  mem = Kt::mem_alloc();
  for (uint32_t s = Kt::First_named; s < Kt::First_named + Kt::Named_slots * 0x1000; s += 0x1000)
    if (Kt::has_interface(s, ns_iface))
      {
        if (query(s, "orvu", new_cap()) == 0)
          rom = s;
        else
          rwfs = s;
      }
  return mem && rom && rwfs;
}

// Through a capability of "rom" as its entry hands it out (R only),
// "rom" is read only, and so are its files.
bool rom_read_only()
{
  uint32_t const ro = new_cap(), ds = new_cap();
  if (!STEP(reg(own, 0, "rom-ro", rom), 0) || !STEP(query(own, "rom-ro", ro), 0)
      || !STEP(query(ro, "orvu", ds), 0))
    return false;
  uint32_t const w[] = {Zv::Ds::Op_map, 0, 0, 0, Win - Ps, 0, ZV_FPAGE_RW};
  memcpy(u()->values, w, sizeof(w));
  u()->buf_desc = 0;
  u()->buffers[0] = ZV_ITEM_MAP;
  u()->buffers[1] = Zv_fpage::mem(Win - Ps, 12, ZV_FPAGE_RWX).raw();
  return STEP(Kt::ask(ds, Msg_tag(ZV_PROTO_DATASPACE, 7, 0, 0)), -ZV_EPERM)
         && STEP(reg(ro, Ns::Overwrite, "orvu", ZV_BASE_THREAD_CAP), -ZV_EPERM)
         && STEP(unlink(ro, "orvu"), -ZV_EPERM) && STEP(query(ro, "orvu", new_cap()), 0)
         // Its entries are the root task's own: never replaced.
         && IS(reg(rom, Ns::Overwrite, "orvu", ZV_BASE_THREAD_CAP) < 0)
         && STEP(query(rom, "orvu", new_cap()), 0);
}

// A path resolves as far as the first component: the rest comes back.
bool partial_matches()
{
  uint32_t const a = new_cap(), b = new_cap();
  return STEP(query(rom, "orvu", a), 0) && IS(rest[0] == 0)
         && STEP(query(rom, "orvu/x/y", b), Ns::Partly_resolved) && IS(!strcmp(rest, "x/y"))
         && IS(same(a, b))
         && STEP(query(rom, "nosuch", new_cap()), -ZV_ENOENT)
         && STEP(query(rom, "orv", new_cap()), -ZV_ENOENT)
         && STEP(query(rom, "orvux", new_cap()), -ZV_ENOENT);
}

// A name space of kiv's, registered under a name of the own one, and
// walked through.
bool own_name_space()
{
  own = new_cap();
  if (!STEP(Kt::create_object(mem, own, ZV_PROTO_NAMESPACE), 0))
    return false;
  uint32_t const sub = new_cap(), a = new_cap(), b = new_cap();
  // All rights registered: those the sender's capability has come back.
  return STEP(reg(own, All, "r", rom), 0)
         && STEP(query(own, "r/orvu", sub), Ns::Partly_resolved) && IS(!strcmp(rest, "orvu"))
         && IS(same(sub, rom))
         && STEP(query(sub, rest, a), 0) && STEP(query(rom, "orvu", b), 0) && IS(same(a, b));
}

// Any capability can be registered: kiv keeps a copy of its own.
bool foreign_capability()
{
  uint32_t const t = new_cap();
  uint32_t const t2 = new_cap();
  return STEP(reg(own, All, "t", ZV_BASE_THREAD_CAP), 0)
         && STEP(query(own, "t", t), 0) && IS(same(t, ZV_BASE_THREAD_CAP))
         && STEP(reg(own, 0, "t", ZV_BASE_TASK_CAP), -ZV_EEXIST)
         && STEP(reg(own, Ns::Overwrite | All, "t", ZV_BASE_TASK_CAP), 0)
         && STEP(query(own, "t", t2), 0) && IS(same(t2, ZV_BASE_TASK_CAP))
         && STEP(reg(own, 0, "", ZV_BASE_TASK_CAP), -ZV_EINVAL)
         && STEP(reg(own, 0, "a/b", ZV_BASE_TASK_CAP), -ZV_EINVAL)
         && STEP(reg(own, 0, "empty", 0), 0)
         && STEP(query(own, "empty", new_cap()), -ZV_EAGAIN);
}

// The entry's flags give the rights a query hands out; a capability
// without W can neither register nor unlink.
bool rights()
{
  uint32_t const ro = reduced(own, ZV_CAP_FPAGE_R);
  uint32_t const x = new_cap(), y = new_cap();
  return IS(ro) && STEP(reg(ro, 0, "x", ZV_BASE_TASK_CAP), -ZV_EPERM)
         && STEP(unlink(ro, "t"), -ZV_EPERM) && STEP(query(ro, "t", new_cap()), 0)
         && STEP(reg(own, 0, "self-ro", own), 0) && STEP(reg(own, Ns::Rw, "self-rw", own), 0)
         && STEP(query(own, "self-ro", x), 0)
         && STEP(reg(x, 0, "x", ZV_BASE_TASK_CAP), -ZV_EPERM)
         && STEP(query(own, "self-rw", y), 0) && STEP(reg(y, 0, "x", ZV_BASE_TASK_CAP), 0)
         && STEP(unlink(y, "x"), 0);
}

bool unlinks()
{
  return STEP(unlink(own, "t/and/more"), 0) && STEP(query(own, "t", new_cap()), -ZV_ENOENT)
         && STEP(unlink(own, "t"), -ZV_ENOENT) && STEP(unlink(own, "empty"), 0);
}

// An entry keeps a kiv object alive, but not beyond the allocator that
// made it: once that has gone, the name answers "try again" and can be
// taken.
bool dead_object()
{
  uint32_t const sub = new_cap(), ds = new_cap();
  u()->values[0] = uint32_t(ZV_PROTO_FACTORY);
  u()->values[1] = Zv::Factory_arg::header(Zv::Factory_arg::Uint, 4);
  u()->values[2] = 0x10000;
  if (!STEP(Kt::create(mem, sub, Msg_tag(ZV_PROTO_FACTORY, 3, 0, 0)), 0)
      || !STEP(Kt::create_dataspace(sub, ds, Ps), 0) || !STEP(reg(own, 0, "ds", ds), 0))
    return false;
  Kt::drop(ds);
  if (!STEP(query(own, "ds", new_cap()), 0))
    return false;
  Kt::drop(sub);
  long r = 0;
  for (unsigned t = 0; t < 100 && (r = query(own, "ds", new_cap())) == 0; ++t)
    Kt::sleep_ms(10);
  return STEP(r, -ZV_EAGAIN) && STEP(reg(own, 0, "ds", ZV_BASE_TASK_CAP), 0);
}

// ----------------------------------------------------- racing threads

unsigned volatile errors;

// Each racer registers names of its own and unlinks every other one,
// and replaces one shared name all along.
void racer(unsigned id)
{
  uint32_t const slot = Race_cap + id * 0x1000;
  unsigned bad = 0;
  char n[16];
  for (unsigned k = 0; k < Rounds; ++k)
    {
      name_of(n, 'p', id, k);
      bad += reg(own, All, n, ZV_BASE_THREAD_CAP) != 0;
      bad += query(own, n, slot) != 0 || !same(slot, ZV_BASE_THREAD_CAP);
      Kt::drop(slot);
      if (!(k & 1))
        bad += unlink(own, n) != 0;
      bad += reg(own, Ns::Overwrite, "shared", ZV_BASE_THREAD_CAP) != 0;
      bad += query(own, "shared", slot) != 0;
      Kt::drop(slot);
    }
  __atomic_add_fetch(&errors, bad, __ATOMIC_RELAXED);
}

bool racing_registrations()
{
  unsigned const racers = Kt::run_racers(racer, Thread_slot);
  if (!IS(racers))
    return false;
  unsigned bad = errors;
  char n[16];
  for (unsigned i = 0; i < racers; ++i)
    for (unsigned k = 0; k < Rounds; ++k)
      bad += query(own, name_of(n, 'p', i, k), new_cap()) != (k & 1 ? 0 : -ZV_ENOENT);
  out << "KT: " << racers << " racers\n";
  return STEP(bad, 0) && STEP(query(own, "shared", new_cap()), 0);
}

// ------------------------------------------------ no slot left in kiv

// kiv keeps a registered capability in a slot of its own: once it has
// none left, a registration fails and no name is made; a freed slot
// serves the next one.
bool slots_exhausted()
{
  uint32_t const ns = new_cap(), spare = new_cap();
  if (Kt::create_object(mem, ns, ZV_PROTO_NAMESPACE)
      || Kt::create_object(mem, spare, ZV_PROTO_NAMESPACE))
    return false;
  char n[16];
  unsigned count = 0;
  long r = 0;
  while (count < 9000 && (r = reg(ns, 0, name_of(n, 's', 0, count), ZV_BASE_THREAD_CAP)) == 0)
    ++count;
  out << "KT: " << count << " registrations until " << r << "\n";
  if (!STEP(r, -ZV_ENOMEM) || !IS(count >= 1000))
    return false;
  bool ok = STEP(query(ns, n, new_cap()), -ZV_ENOENT)
            && STEP(unlink(ns, name_of(n, 's', 0, 7)), 0)
            && STEP(reg(ns, 0, "again", ZV_BASE_THREAD_CAP), 0)
            && STEP(reg(ns, 0, "again2", ZV_BASE_THREAD_CAP), -ZV_ENOMEM);
  // The name space goes with its gate, and its slots with it.
  Kt::drop(ns);
  for (unsigned t = 0; t < 200 && (r = reg(spare, 0, "after", ZV_BASE_THREAD_CAP)) != 0; ++t)
    Kt::sleep_ms(10);
  return ok && STEP(r, 0) && STEP(query(spare, "after", new_cap()), 0);
}

}

int main(uint32_t)
{
  init_out();
  out << "KT: start\n";
  unsigned passed = check("find name spaces", find_name_spaces());
  unsigned const cases = 11;
  if (passed)
    {
      passed += check("rom files", read_files(rom, "rom", false));
      passed += check("rwfs files", read_files(rwfs, "rwfs", true));
      passed += check("partial matches", partial_matches());
      passed += check("own name space", own_name_space());
      passed += check("rom read only", rom_read_only());
      passed += check("foreign capability", foreign_capability());
      passed += check("rights", rights());
      passed += check("unlinks", unlinks());
      passed += check("dead object", dead_object());
      passed += check("racing registrations", racing_registrations());
      passed += check("slots exhausted", slots_exhausted());
    }
  out << "KT: done " << passed << "/" << cases + 1 << "\n";
  for (;;)
    Zv::receive(uint32_t(ZV_INVALID_CAP));
}
