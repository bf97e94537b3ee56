/*
 * Manages an address space as two trees of ranges: regions, which dataspaces back, and areas,
 * which searches and fixed attaches stay out of unless the caller asks to go inside. dispatch
 * separates page faults from map operations, and rm_dispatch checks length and rights before it
 * runs one. A fault looks up its region, checks the access and asks the dataspace for the page to
 * send. Ranges within a tree do not overlap, and a lookup with a range finds a node that overlaps
 * it. Sums of addresses are 64 bits wide, so that ranges past 4 GB are noticed.
 */
#include "region_map.h"

#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/protocols.h>

#include "dataspace.h"
#include "dbg.h"
#include "meta_protocol.h"
#include "quota_allocator.h"
#include "runtime_error.h"
#include "startup.h"
#include "type_info.h"

namespace Kiv {

namespace {

constinit Zv::Type_info const rm_type{&typeid(Orvu::Rm), nullptr, 0, ZV_PROTO_RM};

using namespace Zv::Rm;

enum : uint32_t
{
  Op_refused = 2, Op_last = Op_list_areas,
  Max_list = 31,
  Pf_write = 2, Pf_exec = 4,
};

// The words each operation needs.
constexpr uint8_t min_words[] = {7, 4, 3, 5, 2, 2, 2};
// The operation number indexes the table, so a new operation without its entry must not compile.
static_assert(sizeof(min_words) == Op_last + 1);

// The send base's memory attribute of a region's caching bits.
uint32_t caching_attr(uint32_t flags)
{
  switch (flags & Region_map::F_caching)
    {
    case 0x10: return 0x50;
    case 0x20: return 0x10;
    default: return 0;
    }
}

// A size that would round up to 4 GB wraps to 0, as 0xfffff001 does with 4 KB pages; attach and
// reserve_area refuse 0 for that reason.
uint32_t round_page(uint32_t size) { return (size + Region_map::Page - 1) & ~(Region_map::Page - 1); }

char const *fault_kind(uint32_t pf)
{ return pf & Pf_write ? "write" : pf & Pf_exec ? "instruction" : "read"; }

}

// ------------------------------------------------------------------ nodes

Region_map::Node::Node(uint32_t s, uint32_t e, uint32_t f, Dataspace *d, uint64_t off, uint32_t c)
: start(s), end(e), offset(off), client(c), flags(uint16_t(f))
{
  // The dataspace is told where the reference lies, so the node must stay in place and withdraw it
  // in its destructor.
  if (d)
    d->add_weak_ref(&ds);
}

Region_map::Node::~Node()
{
  if (Dataspace *d = ds.get())
    d->remove_weak_ref(&ds);
}

Dataspace *Region_map::Node::dataspace() const { return ds.get(); }

Region_map::Node *Region_map::new_node(uint32_t s, uint32_t e, uint32_t f, Dataspace *d,
                                       uint64_t off, uint32_t c)
{ return Quota_allocator::of(this).make<Node>(s, e, f, d, off, c); }

void Region_map::free_node(Node *n) { Quota_allocator::destroy(n); }

long Region_map::insert_node(Tree &t, uint32_t s, uint32_t e, uint32_t f, Dataspace *d,
                             uint64_t off, uint32_t c)
{
  Node *n = new_node(s, e, f, d, off, c);
  if (!n)
    return -ZV_EADDRNOTAVAIL;
  // insert answers true when it refuses the node, which is then still ours to free. An overlap and
  // a lack of memory give the same error.
  if (t.insert(n))
    {
      free_node(n);
      return -ZV_EADDRNOTAVAIL;
    }
  return 0;
}

Region_map::Node *Region_map::first_overlap(Tree const &t, uint32_t s, uint32_t e)
{
  // Gives the lowest of several overlapping nodes. For 0x2000 to 0x2fff, a node that starts at
  // 0x3000 is found but lies behind the range, so the answer is null.
  Node *n = t.lower_bound({s, e});
  return n && n->start <= e ? n : nullptr;
}

// ------------------------------------------------------------- life

Region_map::Region_map() : _start(user_space_start), _end(user_space_end)
{
  using Zv::Kip::Mem_desc;
  if (kip)
    {
      Mem_desc const *d = kip->mem_descs();
      for (unsigned i = 0; i < kip->num_mem_descs(); ++i)
        // One that overlaps an area made already stays out.
        if (d[i].is_virtual() && d[i].type() == Mem_desc::Reserved && d[i].end() > d[i].start())
          insert_node(_areas, d[i].start(), d[i].end(), F_reserved);
    }
  // The first page becomes an area unless one starts in it already, so that a search without
  // F_in_area does not hand out address 0.
  Node const *low = _areas.first();
  if (!low || low->start >= Page)
    insert_node(_areas, 0, Page - 1, 0);
}

Region_map::~Region_map()
{
  _areas.clear(free_node);
  _regions.clear(free_node);
}

// ------------------------------------------------------- the operations

int64_t Region_map::find_free(uint32_t addr, uint32_t end, uint32_t size, unsigned align,
                              uint32_t flags) const
{
  if (align >= 32 || !size)
    return -1;
  uint64_t const a = uint64_t(1) << (align < 12 ? 12 : align);
  uint64_t c = addr < _start || addr > _end ? _start : addr;
  c = (c + a - 1) & ~(a - 1);
  for (;;)
    {
      uint64_t const last = c + size - 1;
      if (last > end)
        return -1;
      Range_traits::Key const k{uint32_t(c), uint32_t(last)};
      Node const *n = _regions.find(k);
      // Inside an area the area tree has to be ignored, or the enclosing area would block every
      // candidate.
      if (!n && !(flags & F_in_area))
        n = _areas.find(k);
      if (!n)
        return int64_t(c);
      // The first aligned address behind the obstacle: with 64 KB alignment and an end of 0x12fff
      // it is 0x20000. It lies above the old c, so the loop comes to an end.
      c = (uint64_t(n->end) + a) & ~(a - 1);
    }
}

long Region_map::attach(uint32_t *addr, uint32_t size, uint32_t flags, Dataspace *ds,
                        uint64_t offset, unsigned align, uint32_t client)
{
  size = round_page(size);
  if (!size)
    return -ZV_EINVAL;
  uint64_t a = *addr & ~(Page - 1);

  // With F_in_area the range must meet an area that is not reserved; otherwise a search or a fixed
  // address has to keep clear of areas. Overlap with another region is left to insert_node.
  if (flags & F_in_area)
    {
      uint64_t const last = a + size - 1;
      Node const *area = _areas.find({uint32_t(a), last > ~0U ? ~0U : uint32_t(last)});
      if (!area || (area->flags & F_reserved))
        return -ZV_EADDRNOTAVAIL;
      if (flags & F_search)
        {
          int64_t const f = find_free(a > area->start ? uint32_t(a) : area->start, area->end, size,
                                      align, F_search | F_in_area);
          if (f < 0)
            return -ZV_EADDRNOTAVAIL;
          a = uint64_t(f);
        }
    }
  else if (flags & F_search)
    {
      int64_t const f = find_free(uint32_t(a), _end, size, align, F_search);
      if (f < 0)
        return -ZV_EADDRNOTAVAIL;
      a = uint64_t(f);
    }
  else if (a + size - 1 > ~0U || first_overlap(_areas, uint32_t(a), uint32_t(a + size - 1)))
    return -ZV_EADDRNOTAVAIL;

  uint64_t const last = a + size - 1;
  if (a < _start || last > _end)
    return -ZV_EADDRNOTAVAIL;
  if (long e = insert_node(_regions, uint32_t(a), uint32_t(last), flags, ds, offset, client))
    return e;
  *addr = uint32_t(a);
  return 0;
}

// Works on the lowest region that meets the range and sets R_more while others remain, so a caller
// with a larger range repeats the call. The result tells whether the region went whole, shrank at
// one end or was split.
long Region_map::detach(uint32_t addr, uint32_t size, uint32_t flags, Detached *d)
{
  // Whole pages: regions begin and end on page boundaries.
  uint32_t const s = addr & ~(Page - 1);
  // A size of 0 counts as one byte, which grows to its page. Address 0x5800 with size 0x1000
  // covers 0x5000 to 0x6fff.
  uint64_t const e64 = uint64_t(addr) + (size ? size : 1) - 1;
  uint32_t const e = e64 > ~0U ? ~0U : uint32_t(e64) | (Page - 1);

  Node *r = first_overlap(_regions, s, e);
  if (!r)
    return -ZV_ENOENT;

  long result;
  // The offset, the rights and the dataspace are read before the cases below change or free r.
  uint64_t cut_offset = r->offset;      // of the detached part in the dataspace
  *d = {r->start, 0, uint32_t(ZV_INVALID_CAP)};
  uint32_t const w = r->flags & ZV_FPAGE_W;
  bool const clear = (r->flags & F_detach_clear) && w && !(flags & D_keep);
  Dataspace *const ds = r->dataspace();

  if ((r->start >= s && r->end <= e) || (flags & D_whole))
    {
      d->size = r->end - r->start + 1;
      // The client word goes back only with the whole region; in the other cases a remaining part
      // still carries it.
      d->client = r->client;
      _regions.remove({r->start, r->end});
      free_node(r);
      result = R_removed;
    }
  else if (r->start < s && r->end <= e)
    {
      // The tail goes.
      cut_offset += s - r->start;
      *d = {s, r->end - s + 1, uint32_t(ZV_INVALID_CAP)};
      // Shrinking in place keeps the tree's order, since the range stays within its old bounds.
      r->end = s - 1;
      result = R_shrunk;
    }
  else if (r->start >= s)
    {
      // The head goes.
      d->size = e - r->start + 1;
      r->offset += d->size;
      r->start = e + 1;
      result = R_shrunk;
    }
  else
    {
      // The middle goes: the part behind it becomes a region of its own.
      Node *t = new_node(e + 1, r->end, r->flags, ds, r->offset + (e + 1 - r->start), r->client);
      // Nothing has changed yet, so a lack of memory leaves the region whole.
      if (!t)
        return -ZV_ENOMEM;
      uint32_t const end = r->end;
      // r must shrink before t goes in, or the two would overlap and insert would refuse t. Taking
      // 0x14000 to 0x17fff out of 0x10000 to 0x1ffff leaves r up to 0x13fff and t from 0x18000,
      // 0x8000 further into the dataspace than r.
      r->end = s - 1;
      if (_regions.insert(t))
        {
          r->end = end;
          free_node(t);
          return -ZV_EEXIST;
        }
      cut_offset += s - r->start;
      *d = {s, e - s + 1, uint32_t(ZV_INVALID_CAP)};
      result = R_split;
    }

  // Clearing waits until the cut is done, so that a failed split loses no contents.
  if (clear && ds)
    ds->clear(uint32_t(cut_offset), d->size);
  if (first_overlap(_regions, s, e))
    result |= R_more;
  return result;
}

long Region_map::reserve_area(uint32_t *addr, uint32_t size, uint32_t flags, unsigned align)
{
  if (size < 2)
    return -ZV_EADDRNOTAVAIL;
  size = round_page(size);
  if (!size)
    return -ZV_EADDRNOTAVAIL;
  uint64_t a = *addr & ~(Page - 1);
  if (flags & F_search)
    {
      int64_t const f = find_free(uint32_t(a), _end, size, align, F_search);
      if (f < 0)
        return -ZV_EADDRNOTAVAIL;
      a = uint64_t(f);
    }
  else if (a + size - 1 > ~0U)
    return -ZV_EADDRNOTAVAIL;
  if (long e = insert_node(_areas, uint32_t(a), uint32_t(a + size - 1), flags))
    return e;
  *addr = uint32_t(a);
  return 0;
}

long Region_map::free_area(uint32_t addr)
{
  // A range of one byte finds the area around it, so an address inside the area will do. Regions
  // in it stay attached.
  Node *n = _areas.remove({addr, addr});
  if (!n)
    return -ZV_ENOENT;
  free_node(n);
  return 0;
}

// ------------------------------------------------------------ page faults

Zv::Msg_tag Region_map::page_fault(uint32_t pf, uint32_t pc, Zv::Utcb *u)
{
  if (server.on())
    server.printf("page fault: %lx pc=%lx\n", (unsigned long)pf, (unsigned long)pc);
  // The access bits in the low part of pf do not disturb the lookup, since regions are whole
  // pages.
  Node const *r = _regions.find({pf, pf});
  Dataspace *ds = r ? r->dataspace() : nullptr;
  // Also taken for a region that was attached without a dataspace.
  if (!ds)
    {
      rm.printf("unhandled %s page fault at 0x%lx pc=0x%lx\n", fault_kind(pf), (unsigned long)pf,
                (unsigned long)pc);
      return error_reply(-ZV_ENOMEM);
    }
  if ((pf & Pf_write) && !(r->flags & ZV_FPAGE_W))
    {
      rm.printf("write page fault in readonly region at 0x%lx pc=0x%lx\n", (unsigned long)pf,
                (unsigned long)pc);
      return error_reply(-ZV_EACCESS);
    }
  if ((pf & Pf_exec) && !(r->flags & ZV_FPAGE_X))
    {
      rm.printf("instruction page fault in non-exec region at 0x%lx pc=0x%lx\n",
                (unsigned long)pf, (unsigned long)pc);
      return error_reply(-ZV_EACCESS);
    }

  // A fault at 0x405012 in a region from 0x400000 with offset 0x3000 gives page 0x5000 and
  // dataspace offset 0x8000.
  uint32_t const page = (pf - r->start) & ~(Page - 1);
  uint64_t const offset = r->offset + page;
  // A read fault asks for a mapping without W even in a writable region, so a later write faults
  // again and reaches the dataspace as a write.
  unsigned const rights = (r->flags & 0xff) & ~(pf & Pf_write ? 0U : uint32_t(ZV_FPAGE_W));
  long err;
  try
    {
      // No dataspace reaches beyond 4 GB.
      Dataspace::Fpage_info const fi = offset >> 32
        ? Dataspace::Fpage_info::error(-ZV_ERANGE)
        : ds->map_info(uint32_t(offset), rights, pf, r->start, r->end);
      if (!fi.failed())
        {
          u->values[0] = ((r->start + page) & ~0x3ffU) | caching_attr(r->flags) | ZV_ITEM_MAP;
          u->values[1] = fi.fpage;
          return Zv::Msg_tag(0, 0, 1, 0);
        }
      err = -ZV_EADDRNOTAVAIL;
    }
  catch (Zv::Runtime_error const &e)
    {
      err = e.err_no();
    }
  rm.printf("mapping for page fault failed with error %d at 0x%lx pc=0x%lx\n", int(err),
            (unsigned long)pf, (unsigned long)pc);
  return error_reply(-ZV_ENOMEM);
}

// -------------------------------------------------------------- protocol

Zv::Msg_tag Region_map::list(Tree const &t, uint32_t addr, Zv::Utcb *u) const
{
  unsigned n = 0;
  // Starts with the range that contains addr, or the next one above. An answer holds at most 31
  // pairs, 62 words; for more, the caller asks again from behind the last end.
  for (Node const *x = t.lower_bound({addr, addr}); x && n < Max_list; x = t.next(x))
    {
      u->values[2 * n] = x->start;
      u->values[2 * n + 1] = x->end;
      ++n;
      if (x->end >= _end)
        break;
    }
  return Zv::Msg_tag(long(n), 2 * n, 0, 0);
}

Zv::Msg_tag Region_map::rm_dispatch(Zv::Msg_tag tag, uint32_t label, Zv::Utcb *u)
{
  if (long e = check_request(tag))
    return error_reply(e);
  uint32_t const op = u->values[0];
  if (op > Op_last)
    return error_reply(-ZV_ENOSYS);
  if (tag.words() < min_words[op])
    return error_reply(-ZV_EMSGTOOSHORT);
  bool const writable = label & ZV_CAP_FPAGE_W;

  switch (op)
    {
    case Op_attach:
      {
        if (!writable)
          return error_reply(-ZV_EPERM);
        uint32_t const flags = u->values[3];
        Dataspace *ds = nullptr;
        if (!(flags & F_reserved))
          {
            if (flags & F_refused)
              return error_reply(-ZV_EINVAL);
            // The item's two words follow the message words; the second one carries the sender's
            // rights.
            uint32_t const w1 = tag.items() ? u->values[tag.words() + 1] : 0;
            ds = tag.items() ? Dataspace::from_local_ref(u->values[tag.words()], w1) : nullptr;
            if (!ds)
              return error_reply(-ZV_ENOENT);
            // W on the region needs W both in the dataspace's flags and in the capability sent
            // along.
            uint32_t const allowed = (ds->flags() & F_rights
                                      & ~(w1 & ZV_CAP_FPAGE_W ? 0U : uint32_t(ZV_FPAGE_W)))
                                     | F_caching;
            if (flags & 0xff & ~allowed)
              return error_reply(-ZV_EPERM);
          }
        uint32_t addr = u->values[1];
        uint64_t const offset = u->values[4] | uint64_t(u->values[5]) << 32;
        long const r = attach(&addr, u->values[2], flags, ds, offset, u->values[6],
                              tag.words() > 7 ? u->values[7] : 0);
        if (r < 0)
          return error_reply(r);
        u->values[0] = addr;
        return Zv::Msg_tag(0, 1, 0, 0);
      }
    case Op_detach:
      {
        if (!writable)
          return error_reply(-ZV_EPERM);
        Detached d;
        long const r = detach(u->values[1], u->values[2], u->values[3], &d);
        if (r < 0)
          return error_reply(r);
        u->values[0] = d.start;
        u->values[1] = d.size;
        u->values[2] = d.client;
        return Zv::Msg_tag(r, 3, 0, 0);
      }
    case Op_refused:
      return error_reply(-ZV_EPERM);
    case Op_reserve_area:
      {
        if (!writable)
          return error_reply(-ZV_EPERM);
        uint32_t addr = u->values[1];
        long const r = reserve_area(&addr, u->values[2], u->values[3], u->values[4] & 0xff);
        if (r < 0)
          return error_reply(r);
        u->values[0] = addr;
        return Zv::Msg_tag(0, 1, 0, 0);
      }
    case Op_free_area:
      if (!writable)
        return error_reply(-ZV_EPERM);
      return error_reply(free_area(u->values[1]));
    case Op_list_regions:
      return list(_regions, u->values[1], u);
    default:
      return list(_areas, u->values[1], u);
    }
}

Zv::Msg_tag Region_map::dispatch(Zv::Msg_tag tag, uint32_t label, Zv::Utcb *u)
{
  switch (tag.label())
    {
    case ZV_PROTO_PAGE_FAULT:
      if (tag.words() < 2)
        return error_reply(-ZV_EMSGTOOSHORT);
      return page_fault(u->values[0], u->values[1], u);
    case ZV_PROTO_RM:
      return rm_dispatch(tag, label, u);
    case ZV_PROTO_IO_PAGE_FAULT:
      if (tag.words() < 2)
        return error_reply(-ZV_EMSGTOOSHORT);
      {
        // The port lies from bit 12 up and the size exponent in bits 6 to 11: 0x60082 is port 0x60
        // with size 4. The exponent can reach 63, hence the bound on the shift below.
        unsigned const order = (u->values[0] & 0xfff) >> 6;
        warn.printf("IO-port-fault: port=0x%lx size=%d pc=0x%lx\n",
                    (unsigned long)(u->values[0] >> 12), order < 31 ? 1 << order : 0,
                    (unsigned long)u->values[1]);
      }
      return error_reply(-ZV_ENOMEM);
    case ZV_PROTO_META:
      return meta_dispatch(rm_type, tag, u);
    default:
      return error_reply(-ZV_EBADPROTO);
    }
}

}
