// The board-test client of kiv's memory services, started by kiv in the
// place of the per-task runtime. It finds the allocator "mem" among its
// named capabilities, makes allocators and dataspaces, maps their pages
// into itself through the dataspace protocol and checks what it reads,
// one line per case, ending with "KT: done <passed>/<cases>".

#include <stdint.h>
#include <string.h>

#include <zv/cap_selector.h>
#include <zv/dataspace_protocol.h>
#include <zv/error_codes.h>
#include <zv/factory_args.h>
#include <zv/fpage.h>
#include <zv/invoke.h>
#include <zv/ipc_error.h>
#include <zv/ipc_timeout.h>
#include <zv/map_item.h>
#include <zv/protocols.h>

#include "board_client.h"
#include "ktest_out.h"

using namespace Ktest;

namespace {

using Zv::Msg_tag;
namespace Arg = Zv::Factory_arg;

enum : uint32_t
{
  First_cap = 0x200000,                 // where created objects arrive
  Ps = 0x1000,
  R = ZV_FPAGE_RO, RW = ZV_FPAGE_RW,
  Contiguous = Zv::Ds::Continuous, Super_pages = Zv::Ds::Super_pages,
  // Where the client's windows onto dataspaces lie.
  Win = 0x20000000, Big = 0x28000000,
};

uint32_t mem;
uint32_t next_cap = First_cap;

Zv::Utcb *u() { return Zv::utcb(); }

using Kt::ask;
using Kt::copy_in;
using Kt::debug_dump;
using Kt::drop;

// -------------------------------------------------------- the allocator

bool find_mem()
{
  mem = Kt::mem_alloc();
  return mem;
}

// A factory request for kind with up to three integer arguments; the new
// capability in *cap.
long create(uint32_t alloc, long kind, unsigned n, uint32_t a0 = 0, uint32_t a1 = 0,
            uint32_t a2 = 0, uint32_t *cap = nullptr)
{
  uint32_t const args[] = {a0, a1, a2};
  u()->values[0] = uint32_t(kind);
  for (unsigned i = 0; i < n; ++i)
    {
      u()->values[1 + 2 * i] = Arg::header(Arg::Uint, 4);
      u()->values[2 + 2 * i] = args[i];
    }
  uint32_t const dest = next_cap;
  u()->buf_desc = 0;
  u()->buffers[0] = dest | ZV_RCV_ITEM_SINGLE_CAP;
  long const r = ask(alloc, Msg_tag(ZV_PROTO_FACTORY, 1 + 2 * n, 0, 0));
  if (r == 0)
    {
      next_cap += 0x1000;
      if (cap)
        *cap = dest;
    }
  return r;
}

uint32_t sub_allocator(uint32_t alloc, uint32_t limit)
{
  uint32_t c = 0;
  return create(alloc, ZV_PROTO_FACTORY, 1, limit, 0, 0, &c) == 0 ? c : 0;
}

uint32_t dataspace(uint32_t alloc, uint32_t size, uint32_t flags = 0)
{
  uint32_t c = 0;
  return create(alloc, ZV_PROTO_DATASPACE, 2, size, flags, 0, &c) == 0 ? c : 0;
}

// A second capability to the object with the rights given.
uint32_t reduced(uint32_t cap, unsigned rights)
{
  uint32_t const dest = next_cap;
  next_cap += 0x1000;
  u()->values[0] = 0;
  u()->values[1] = dest | ZV_ITEM_MAP;
  u()->values[2] = (cap & ZV_FPAGE_ADDR_MASK) | 0x30 | rights;
  Zv::Map_item::obj(ZV_BASE_TASK_CAP, ZV_CAP_FPAGE_RWS).put(u(), 3);
  return ask(ZV_BASE_TASK_CAP, Msg_tag(ZV_PROTO_TASK, 3, 1, 0)) == 0 ? dest : 0;
}

// ------------------------------------------------------ the dataspaces

unsigned last_order;

// Maps the page at offset to the hot spot: the reply label; the order of
// the flexpage received in last_order.
long map(uint32_t ds, uint32_t offset, uint32_t hot, uint32_t flags)
{
  uint32_t const w[] = {Zv::Ds::Op_map, 0, offset, 0, hot, 0, flags};
  memcpy(u()->values, w, sizeof(w));
  u()->buf_desc = 0;
  u()->buffers[0] = ZV_ITEM_MAP;
  u()->buffers[1] = Zv_fpage::all(ZV_FPAGE_RWX).raw() | 0x10;
  long const r = ask(ds, Msg_tag(ZV_PROTO_DATASPACE, 7, 0, 0));
  last_order = (u()->values[0] & ZV_FPAGE_SIZE_MASK) >> ZV_FPAGE_SIZE_SHIFT;
  return r;
}

long clear(uint32_t ds, uint32_t offset, uint32_t size)
{
  uint32_t const w[] = {Zv::Ds::Op_clear, 0, offset, 0, size, 0};
  memcpy(u()->values, w, sizeof(w));
  return ask(ds, Msg_tag(ZV_PROTO_DATASPACE, 6, 0, 0));
}

// The flags that info reports, or a negative label.
long info_flags(uint32_t ds, uint32_t *size)
{
  u()->values[0] = Zv::Ds::Op_info;
  long const r = ask(ds, Msg_tag(ZV_PROTO_DATASPACE, 1, 0, 0));
  *size = u()->values[0];
  return r ? r : long(u()->values[2]);
}

uint32_t volatile *word(uint32_t addr) { return reinterpret_cast<uint32_t volatile *>(addr); }
uint8_t volatile *byte(uint32_t addr) { return reinterpret_cast<uint8_t volatile *>(addr); }

void fill(uint32_t addr, uint32_t words, uint32_t seed)
{
  for (uint32_t i = 0; i < words; ++i)
    *word(addr + 4 * i) = seed + i;
}

bool holds(uint32_t addr, uint32_t words, uint32_t seed)
{
  for (uint32_t i = 0; i < words; ++i)
    if (*word(addr + 4 * i) != seed + i)
      return false;
  return true;
}

// ------------------------------------------------------------- cases

bool factory_errors()
{
  uint32_t const no_s = reduced(mem, ZV_CAP_FPAGE_R | ZV_CAP_FPAGE_W);
  return create(mem, ZV_PROTO_PARENT, 0) == -ZV_ENODEV
         && create(mem, ZV_PROTO_DATASPACE, 1, 0) == -ZV_ERANGE
         && create(mem, ZV_PROTO_DATASPACE, 3, 4096, Contiguous, 40) == -ZV_EINVAL
         && create(mem, ZV_PROTO_FACTORY, 1, 0) == -ZV_EINVAL
         && no_s && create(no_s, ZV_PROTO_NAMESPACE, 0) == -ZV_EPERM;
}

// 64 KB: one page of objects, 32 KB of contiguous memory, a table of 1
// KB for 16 pages, and then room for six pages.
bool quota_exhausted()
{
  uint32_t const q = sub_allocator(mem, 0x10000);
  uint32_t const cont = q ? dataspace(q, 0x8000, Contiguous) : 0;
  uint32_t const pages = cont ? dataspace(q, 0x10000) : 0;
  if (!pages)
    return false;
  unsigned touched = 0;
  long r;
  while ((r = map(pages, touched * Ps, Win + touched * Ps, RW)) == 0)
    ++touched;
  return touched == 6 && r == -ZV_ENOMEM
         && create(q, ZV_PROTO_DATASPACE, 2, 0x1000, Contiguous) == -ZV_ENOMEM
         && debug_dump(q) == 0;
}

// Contents as written, seen through two mappings; the largest flexpage.
bool map_contents()
{
  uint32_t const ds = dataspace(mem, 2 * Ps, Contiguous);
  if (!ds || map(ds, 0, Win, RW) || map(ds, Ps, Win + Ps, RW))
    return false;
  fill(Win, 2 * Ps / 4, 0x1000);
  if (map(ds, 0, Win + 0x100000, R) || map(ds, Ps, Win + 0x101000, R))
    return false;
  if (!holds(Win + 0x100000, 2 * Ps / 4, 0x1000))
    return false;
  // Out of bounds, and a write through a read-only capability.
  uint32_t const ro = reduced(ds, ZV_CAP_FPAGE_R);
  if (map(ds, 2 * Ps, Win, R) != -ZV_ERANGE || map(ro, 0, Win, RW) != -ZV_EPERM)
    return false;

  uint32_t const big = dataspace(mem, 0x200000, Contiguous | Super_pages);
  if (!big || map(big, 0, Win + 0x400000, RW) || last_order != 21)
    return false;
  fill(Win + 0x400000, 16, 77);
  // A hot spot off the alignment by a page: one page.
  return map(big, 0, Win + 0x601000, R) == 0 && last_order == 12
         && holds(Win + 0x601000, 16, 77);
}

bool clear_and_info()
{
  uint32_t const ds = dataspace(mem, 4 * Ps);
  uint32_t const ro = ds ? reduced(ds, ZV_CAP_FPAGE_R) : 0;
  uint32_t size = 0, ro_size = 0;
  if (!ro || info_flags(ds, &size) != 0x107 || size != 4 * Ps || info_flags(ro, &ro_size) != 0x105
      || ro_size != 4 * Ps)
    return false;
  if (map(ds, 0, Win, RW) || map(ds, Ps, Win + Ps, RW))
    return false;
  memset(const_cast<uint8_t *>(byte(Win)), 0x5a, 2 * Ps);
  if (clear(ro, 0, 16) != -ZV_EACCESS || clear(ds, 100, 200) || clear(ds, Ps, Ps))
    return false;
  bool ok = *byte(Win + 99) == 0x5a && *byte(Win + 100) == 0 && *byte(Win + 299) == 0
            && *byte(Win + 300) == 0x5a;
  // The whole page went; a fresh one reads zeros.
  if (map(ds, Ps, Win + Ps, R))
    return false;
  for (uint32_t i = 0; i < Ps; i += 4)
    ok = ok && *word(Win + Ps + i) == 0;
  return ok && clear(ds, 4 * Ps, 1) == -ZV_ERANGE;
}

// A copy shares the pages; a write copies the page for the writer only.
bool copy_on_write()
{
  uint32_t const a = dataspace(mem, 4 * Ps), b = dataspace(mem, 4 * Ps);
  uint32_t const wa = Win, wb = Win + 0x10000;
  if (!a || !b || map(a, 0, wa, RW) || map(a, Ps, wa + Ps, RW))
    return false;
  fill(wa, 2 * Ps / 4, 0xa000);
  if (copy_in(b, 0, a, 0, 4 * Ps) || map(b, 0, wb, R) || map(b, Ps, wb + Ps, R))
    return false;
  if (!holds(wb, 2 * Ps / 4, 0xa000))
    return false;
  // b writes its first page: a keeps its own.
  if (map(b, 0, wb, RW))
    return false;
  if (!holds(wb, Ps / 4, 0xa000))
    return false;
  fill(wb, Ps / 4, 0xb000);
  if (map(a, 0, wa, R) || !holds(wa, Ps / 4, 0xa000))
    return false;
  // a writes its second page: b keeps the old contents.
  if (map(a, Ps, wa + Ps, RW))
    return false;
  fill(wa + Ps, Ps / 4, 0xc000);
  return map(b, Ps, wb + Ps, R) == 0 && holds(wb + Ps, Ps / 4, 0xa000 + Ps / 4)
         && map(b, 0, wb, R) == 0 && holds(wb, Ps / 4, 0xb000);
}

// 8 MB touched at four places: one page table per 4 MB and one page for
// each place, and nothing more.
bool sparse_pages()
{
  uint32_t const need = Ps + 1024 + 2 * Ps + 4 * Ps;
  uint32_t const q = sub_allocator(mem, need);
  uint32_t const ds = q ? dataspace(q, 0x800000) : 0;
  if (!ds)
    return false;
  static uint32_t const at[] = {0, 0x101000, 0x400000, 0x7ff000};
  for (uint32_t off : at)
    {
      if (map(ds, off, Big + off, RW))
        return false;
      *word(Big + off + 8) = off ^ 0x5555;
    }
  if (map(ds, 0x102000, Big + 0x102000, R) != -ZV_ENOMEM || map(ds, 0x800000, Big, R) != -ZV_ERANGE)
    return false;
  for (uint32_t off : at)
    if (map(ds, off, Win + off, R) || *word(Win + off + 8) != (off ^ 0x5555) || *word(Win + off) != 0)
      return false;
  return true;
}

// An allocator deleted with objects behind it, a sub-allocator with its
// own among them: all of its parent's quota comes back.
bool allocator_deleted()
{
  uint32_t const limit = 0x20000;
  uint32_t const a = sub_allocator(mem, limit);
  uint32_t const b = a ? sub_allocator(a, 0x10000) : 0;
  uint32_t const c = b ? sub_allocator(b, 0x3000) : 0;
  if (!c)
    return false;
  uint32_t const d1 = dataspace(b, 4 * Ps), d2 = dataspace(b, 2 * Ps, Contiguous);
  uint32_t const d3 = dataspace(c, Ps);
  uint32_t ns = 0;
  if (!d1 || !d2 || !d3 || create(b, ZV_PROTO_NAMESPACE, 0, 0, 0, 0, &ns))
    return false;
  if (map(d1, 0, Win, RW) || map(d1, 3 * Ps, Win + 3 * Ps, RW) || map(d3, 0, Win + 4 * Ps, RW))
    return false;
  // While b lives, a cannot give all of its quota away.
  if (sub_allocator(a, limit - Ps))
    return false;
  drop(b);
  uint32_t rest = 0;
  for (unsigned i = 0; i < 500 && !rest; ++i)
    {
      rest = sub_allocator(a, limit - Ps);
      if (!rest)
        Kt::sleep_ms(1);
    }
  // b's objects went with it.
  uint32_t size;
  long const gone = -2000 - long(Zv::Ipc_error::Snd_not_existent);
  return rest && debug_dump(a) == 0 && info_flags(d1, &size) == gone
         && info_flags(d3, &size) == gone && create(c, ZV_PROTO_NAMESPACE, 0) == gone;
}

Kt::Case const cases[] = {
  {"factory errors", factory_errors},
  {"quota exhausted", quota_exhausted},
  {"map contents", map_contents},
  {"clear and info", clear_and_info},
  {"copy on write", copy_on_write},
  {"sparse pages", sparse_pages},
  {"allocator deleted", allocator_deleted},
};

}

int main(uint32_t)
{
  init_out();
  out << "KT: start\n";
  unsigned passed = check("find mem", find_mem());
  if (passed)
    passed += Kt::run_cases(cases);
  Kt::done(passed, 1 + sizeof(cases) / sizeof(cases[0]));
}
