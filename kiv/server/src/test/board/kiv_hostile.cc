// A hostile client of kiv, started by kiv in the place of the per-task
// runtime. Through a sub-allocator of the root allocator it creates kiv
// objects (dataspaces, name spaces, region maps, allocators) into a pool
// of slots, sends them and its own region map random requests (labels,
// operation words, word counts, typed items, flexpages, page faults),
// then deletes all it created. kiv prints the quotas of the
// sub-allocator and of the root allocator before and after ("KH: quota
// ..." in front); the board test compares them. The seed comes from the CPU count and stands in the
// output.
//
// What it keeps away from, so that it harms neither itself nor the
// console (everything else is fair game):
// - replies map memory only into a scratch window where nothing of this
//   program lies, and capabilities only into the pool;
// - items name capabilities of the pool only, never a low slot;
// - no log writes (label -13) and no debug dumps (label -32768) but the
//   two quota dumps, whose text the test reads;
// - nothing is created through the root allocator but the sub-allocator;
// - in its own region map, requests name addresses in the window only:
//   the regions and areas the loader made there (its image, stack, UTCB
//   area, kernel info page, page 0) are the program itself, paid from the
//   root allocator page by page as it touches them. Its zero-filled data
//   is touched before the quotas are read.

#include <stdint.h>

#include <zv/cap_selector.h>
#include <zv/fpage.h>
#include <zv/invoke.h>
#include <zv/ipc_timeout.h>
#include <zv/protocols.h>

#include "board_client.h"
#include "ktest_out.h"
#include "ktest_rng.h"
#include "ktest_sys.h"

#ifndef KIV_HOSTILE_ROUNDS
#define KIV_HOSTILE_ROUNDS 100000u
#endif

using namespace Ktest;
using namespace Kt;

extern "C" char __bss_start[], __bss_end[];

namespace {

using Zv::Msg_tag;

enum : uint32_t
{
  Base_seed = 0x6b69760du,
  Sub_alloc = 0x40000,
  Sub_limit = 4u << 20,
  Pool_base = 0x100, Pool_order = 6, Pool_size = 1u << Pool_order,
  Scratch = 0x60000000, Scratch_order = 28,
  Window = 0x20000000,                  // where addresses of requests lie mostly
};

uint32_t pool_sel() { return (Pool_base + below(Pool_size)) << ZV_CAP_SHIFT; }

// What the pool's slots hold as far as this program knows: the kind made
// there last, 0 once a reply may have put anything there.
enum Kind : uint8_t { Unknown, Ds, Ns, Rm, Alloc };
Kind kinds[Pool_size];
Kind &kind(uint32_t sel) { return kinds[(sel >> ZV_CAP_SHIFT) - Pool_base]; }

// A slot of the pool holding the kind, if a few tries find one.
uint32_t pool_of(Kind k)
{
  for (unsigned i = 0; i < 8; ++i)
    {
      uint32_t const s = pool_sel();
      if (kind(s) == k)
        return s;
    }
  return pool_sel();
}

// An address in a window small enough that requests meet each other's
// regions and areas.
uint32_t address() { return Window + (below(256) << 12) + (chance(80) ? 0 : below(0x1000)); }
uint32_t pages() { return (1 + below(chance(80) ? 8 : 64)) << 12; }

// A word as requests carry them: small numbers, addresses and sizes in
// pages, flag words, or anything.
uint32_t word()
{
  switch (below(10))
    {
    case 0: return 0;
    case 1: return below(8);
    case 2: return address();
    case 3: return pages();
    case 4: return rnd() & 0x70fff;                     // rights, caching, region flags
    case 5: return below(40);                            // alignments and shifts
    case 6: return ~0U - below(0x2000);
    case 7: return rnd() & ~0xfffU;
    default: return rnd();
    }
}

long const labels[] = {
  ZV_PROTO_DATASPACE, ZV_PROTO_NAMESPACE, ZV_PROTO_RM, ZV_PROTO_FACTORY, ZV_PROTO_META,
  ZV_PROTO_PAGE_FAULT, ZV_PROTO_IO_PAGE_FAULT, ZV_PROTO_EXCEPTION, ZV_PROTO_DMA_SPACE_USER,
  ZV_PROTO_SCHEDULER, 0, 1, 0x4444,
};

long label()
{
  if (chance(95))
    return labels[below(sizeof(labels) / sizeof(labels[0]))];
  long const l = long(int32_t(rnd() >> below(32)));
  return l == ZV_PROTO_LOG || l == ZV_PROTO_DEBUG ? 0 : l;
}

// One typed item behind the words: a pool capability (a kiv object in
// most cases), a memory or I/O flexpage, or junk.
void item(uint32_t *w)
{
  switch (below(6))
    {
    case 0: case 1: case 2:
      w[0] = ZV_ITEM_MAP | (chance(10) ? uint32_t(ZV_MAP_ITEM_GRANT) : 0U);
      w[1] = obj_item(pool_sel(), below(16));
      break;
    case 3:
      w[0] = ZV_ITEM_MAP;
      w[1] = Zv_fpage::mem(Scratch + (below(0x10000) << 12), 12 + below(4), below(16)).raw();
      break;
    case 4:
      w[0] = rnd() & ~uint32_t(ZV_MAP_ITEM_GRANT);
      w[1] = rnd();
      break;
    default:
      w[0] = ZV_ITEM_MAP;
      w[1] = (rnd() & ~0x3fU) | 0x20 | below(16);     // an I/O flexpage
      break;
    }
}

// Where replies may put what they carry.
void receive_buffers()
{
  u()->buf_desc = 0;
  u()->buffers[0] = pool_sel() | ZV_RCV_ITEM_SINGLE_CAP;
  u()->buffers[1] = ZV_ITEM_MAP;
  u()->buffers[2] = Zv_fpage::mem(Scratch, Scratch_order, ZV_FPAGE_RWX).raw();
  u()->buffers[3] = 0;
}

// Exceptions get no reply: their calls wait for one a short while only.
uint32_t timeouts(long l)
{
  using W = Zv::Ipc_timeout_word;
  return l == ZV_PROTO_EXCEPTION ? W::pair(W::never(), W::relative(1000 >> 4, 4))
                                 : Zv::Timeouts_never;
}

// The object a request goes to: mostly one of the pool's, else the
// sub-allocator, the own region map or the root allocator (without the
// factory protocol).
uint32_t target(long *l, uint32_t root)
{
  uint32_t const r = below(100);
  if (r < 70)
    return pool_sel();
  if (r < 80)
    return Sub_alloc;
  if (r < 95)
    {
      if (chance(50))
        *l = chance(70) ? ZV_PROTO_PAGE_FAULT : ZV_PROTO_RM;
      return Own_rm;
    }
  if (*l == ZV_PROTO_FACTORY)
    *l = ZV_PROTO_META;
  return root;
}

// A valid creation now and then keeps the pool filled.
void create_something()
{
  uint32_t const s = pool_sel();
  uint32_t const alloc = chance(80) ? Sub_alloc : pool_of(Alloc);
  long r;
  Kind k;
  switch (below(6))
    {
    case 0: case 1: k = Ds; r = create_dataspace(alloc, s, pages()); break;
    case 2: k = Ds; r = create_dataspace(alloc, s, (1 + below(4)) << 12, 1); break;
    case 3: k = Ns; r = create_object(alloc, s, ZV_PROTO_NAMESPACE); break;
    case 4: k = Rm; r = create_object(alloc, s, ZV_PROTO_RM); break;
    default:
      k = Alloc;
      u()->values[0] = uint32_t(ZV_PROTO_FACTORY);
      u()->values[1] = Zv::Factory_arg::header(Zv::Factory_arg::Uint, 4);
      u()->values[2] = 1 + below(1u << 18);
      r = Kt::create(alloc, s, Msg_tag(ZV_PROTO_FACTORY, 3, 0, 0));
      break;
    }
  // A failed creation leaves the slot as it was; a reply of another
  // object may have filled it.
  kind(s) = r == 0 ? k : Unknown;
}

// A request its object understands, with arguments that may or may not
// make sense: how far in the random requests rarely get.
Msg_tag well_formed(uint32_t *cap)
{
  uint32_t *const v = u()->values;
  for (unsigned i = 0; i < 10; ++i)
    v[i] = 0;
  switch (below(4))
    {
    case 0: case 1:
      {
        // The own region map or one of the pool's.
        *cap = chance(40) ? Own_rm : pool_of(Rm);
        uint32_t const flags = below(8) | (chance(20) ? 0x30 & rnd() : 0)
                               | (chance(30) ? uint32_t(Zv::Rm::Search) : 0)
                               | (chance(20) ? uint32_t(Zv::Rm::In_area) : 0)
                               | (chance(10) ? uint32_t(Zv::Rm::Reserved) : 0)
                               | (chance(10) ? uint32_t(Zv::Rm::Detach_clear) : 0);
        switch (below(7))
          {
          case 0: case 1: case 2:
            v[0] = Zv::Rm::Op_attach;
            v[1] = address();
            v[2] = pages();
            v[3] = flags;
            v[4] = chance(70) ? 0 : pages();
            v[6] = chance(80) ? 0 : below(33);
            v[7] = rnd();
            v[8] = ZV_ITEM_MAP;
            v[9] = obj_item(pool_of(Ds), chance(80) ? ZV_CAP_FPAGE_RWS : below(16));
            return Msg_tag(ZV_PROTO_RM, 8, 1, 0);
          case 3: case 4:
            v[0] = Zv::Rm::Op_detach;
            v[1] = address();
            v[2] = pages();
            v[3] = below(8);
            return Msg_tag(ZV_PROTO_RM, 4, 0, 0);
          case 5:
            v[0] = chance(50) ? Zv::Rm::Op_reserve_area : Zv::Rm::Op_free_area;
            v[1] = address();
            v[2] = pages();
            v[3] = flags;
            v[4] = below(24);
            return Msg_tag(ZV_PROTO_RM, 5, 0, 0);
          default:
            // A page fault at a region's address: a mapping into the
            // scratch window at most.
            v[0] = address() | below(8);
            v[1] = rnd();
            return Msg_tag(ZV_PROTO_PAGE_FAULT, 2, 0, 0);
          }
      }
    case 2:
      {
        *cap = pool_of(Ds);
        v[0] = below(5);
        v[2] = chance(80) ? pages() - 0x1000 : word();
        v[4] = chance(50) ? pages() : Scratch + (below(0x1000) << 12);
        v[6] = chance(50) ? pages() : below(0x40);
        v[8] = ZV_ITEM_MAP;
        v[9] = obj_item(pool_of(Ds));
        return Msg_tag(ZV_PROTO_DATASPACE, 8, v[0] == Zv::Ds::Op_copy_in ? 1 : 0, 0);
      }
    default:
      create_something();
      *cap = 0;
      return Msg_tag();
    }
}

uint32_t requests;

void one_request(uint32_t root)
{
  ++requests;
  if (chance(40))
    {
      uint32_t cap;
      Msg_tag const t = well_formed(&cap);
      if (cap)
        {
          receive_buffers();
          uint32_t const rcv = u()->buffers[0];
          if (Zv::call(cap, t).tag.items())
            kind(rcv) = Unknown;
        }
      return;
    }
  long l = label();
  uint32_t const cap = target(&l, root);
  unsigned words = chance(80) ? below(12) : below(64);
  unsigned items = chance(70) ? 0 : chance(80) ? 1 : below(4);
  if (words + 2 * items > 63)
    items = 0;
  for (unsigned i = 0; i < words; ++i)
    u()->values[i] = word();
  if (words && chance(85))
    u()->values[0] = below(8);          // an operation the object may offer
  // In the own region map the addresses stay in the window.
  if (cap == Own_rm && l == ZV_PROTO_RM && words > 1)
    u()->values[1] = address();
  if (cap == Own_rm && l == ZV_PROTO_PAGE_FAULT && words)
    u()->values[0] = address() | below(8);
  for (unsigned i = 0; i < items; ++i)
    item(&u()->values[words + 2 * i]);
  receive_buffers();
  uint32_t const rcv = u()->buffers[0];
  if (Zv::call(cap, Msg_tag(l, words, items, 0), timeouts(l)).tag.items())
    kind(rcv) = Unknown;
}


void dump_quota(uint32_t alloc, char const *when)
{
  out << "KH: quota " << when << "\n";
  debug_dump(alloc);
}

// The starts of the regions (op Op_list_regions) or areas of the own
// region map, up to 31 from address 0.
unsigned list_own(uint32_t op, uint32_t (&starts)[31])
{
  u()->values[0] = op;
  u()->values[1] = 0;
  long const n = ask(Own_rm, Msg_tag(ZV_PROTO_RM, 2, 0, 0));
  for (long i = 0; i < n; ++i)
    starts[i] = u()->values[2 * i];
  return n > 0 ? unsigned(n) : 0;
}

// What the loader put into the own region map (the program's segments,
// stack, UTCB area, kernel info page, the area over page 0) stays.
uint32_t loader_made[2][31];
unsigned loader_count[2];

void note_loader_made()
{
  loader_count[0] = list_own(Zv::Rm::Op_list_regions, loader_made[0]);
  loader_count[1] = list_own(Zv::Rm::Op_list_areas, loader_made[1]);
}

bool made_by_loader(unsigned kind, uint32_t start)
{
  for (unsigned i = 0; i < loader_count[kind]; ++i)
    if (loader_made[kind][i] == start)
      return true;
  return false;
}

// Every other region and area of the own region map goes, so that none
// refers to a dataspace of the pool any more.
void detach_all()
{
  for (unsigned kind = 0; kind < 2; ++kind)
    for (unsigned round = 0; round < 1000; ++round)
      {
        uint32_t starts[31];
        unsigned const n = list_own(kind ? Zv::Rm::Op_list_areas : Zv::Rm::Op_list_regions,
                                    starts);
        unsigned gone = 0;
        for (unsigned i = 0; i < n; ++i)
          {
            if (made_by_loader(kind, starts[i]))
              continue;
            ++gone;
            if (kind)
              {
                u()->values[0] = Zv::Rm::Op_free_area;
                u()->values[1] = starts[i];
                ask(Own_rm, Msg_tag(ZV_PROTO_RM, 2, 0, 0));
              }
            else
              rm_detach(Own_rm, starts[i], 1, Zv::Rm::Detach_whole | Zv::Rm::Detach_keep);
          }
        if (!gone)
          break;
      }
}

// The program's zero-filled data, its stack among them, is paid from the
// root allocator's quota page by page at first touch: all of it is
// touched before that quota is read.
void touch_bss()
{
  for (char volatile *p = __bss_start; p < __bss_end; p += 0x1000)
    (void)*p;
}

}

int main(uint32_t)
{
  init_out();
  uint32_t const cpus = __builtin_popcount(settled_cpu_mask());
  uint32_t const seed = Base_seed ^ (cpus * 0x9e3779b9u);
  rng.seed(seed);
  out << "KH: start seed " << Hex{seed} << "\n";

  touch_bss();
  note_loader_made();
  uint32_t const root = Kt::mem_alloc();
  if (!root)
    {
      out << "KH: FAIL no allocator\n";
      return 0;
    }
  dump_quota(root, "before");
  u()->values[0] = uint32_t(ZV_PROTO_FACTORY);
  u()->values[1] = Zv::Factory_arg::header(Zv::Factory_arg::Uint, 4);
  u()->values[2] = Sub_limit;
  if (Kt::create(root, Sub_alloc, Msg_tag(ZV_PROTO_FACTORY, 3, 0, 0)) != 0)
    {
      out << "KH: FAIL no sub-allocator\n";
      return 0;
    }
  dump_quota(Sub_alloc, "of the sub-allocator before");
  for (unsigned i = 0; i < Pool_size; ++i)
    create_something();

  for (uint32_t n = 0; n < KIV_HOSTILE_ROUNDS; ++n)
    {
      one_request(root);
      if ((n + 1) % 20000 == 0)
        out << "KH: " << (n + 1) << " rounds\n";
    }

  // Everything made goes: the regions over the pool's dataspaces and the
  // areas, the pool's capabilities, then the sub-allocator.
  detach_all();
  drop(Pool_base << ZV_CAP_SHIFT, Pool_order);
  sleep_ms(20);
  dump_quota(Sub_alloc, "of the sub-allocator after");
  drop(Sub_alloc);
  sleep_ms(20);
  // kiv still answers.
  long const alive = meta(root, Zv::Meta::Op_num_interfaces, 0, 1);
  dump_quota(root, "after");
  out << "KH: done " << requests << " requests, seed " << Hex{seed}
      << (alive == 1 ? ", kiv alive\n" : ", kiv FAIL\n");
  for (;;)
    Zv::receive(uint32_t(ZV_INVALID_CAP));
}
