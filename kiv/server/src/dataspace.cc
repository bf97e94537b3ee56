/*
 * Answers client requests on a dataspace and supplies the clearing, unmapping and copying that the
 * kinds of memory build on. dispatch checks the protocol and the number of message words before
 * map, clear, copy_in or allocate reads its arguments. The range operations walk in chunks of
 * whatever length the virtual map_info and address return, so contiguous and page-by-page memory
 * take the same loops; copy alone looks for the page-by-page kind, to share pages. Writable
 * mappings, clearing and copying in need both the write bit in the capability's label and F_w in
 * the flags.
 */
#include "dataspace.h"

#include <string.h>

#include <zv/dataspace_protocol.h>
#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/protocols.h>

#include "basic_ostream.h"
#include "dataspace_noncont.h"
#include "kernel_calls.h"
#include "meta_protocol.h"
#include "sys.h"
#include "type_info.h"

namespace Kiv {

namespace {

constinit Zv::Type_info const dataspace_type{&typeid(Orvu::Dataspace), nullptr, 0,
                                             ZV_PROTO_DATASPACE};

enum : uint32_t { Page = 0x1000, Local_ref = 0x3c, Local_ref_mask = 0x3e };

// The send base's memory attribute for the caching bits.
uint32_t caching_attr(uint32_t caching)
{
  // Bits 4 and 5 pick the entry: 0x10 gives 0x50, 0x20 gives 0x10, and both 0 and 0x30 give 0.
  static uint8_t const attr[4] = {0, 0x50, 0x10, 0};
  return attr[(caching >> 4) & 3];
}

// The comparison runs in 64 bits because a rounded size can be 4 GB, which 32 bits would cut to 0.
// One argument of each call fits 32 bits, so the result does too.
inline uint32_t min32(uint64_t a, uint64_t b) { return uint32_t(a < b ? a : b); }

}

Dataspace *Dataspace::from_local_ref(uint32_t w0, uint32_t w1)
{
  // The kernel hands over a gate's label only for gates bound to the
  // root task's thread, and their labels are server objects.
  if ((w0 & Local_ref_mask) != Local_ref || !(w1 & ~3U))
    return nullptr;
  // The low two bits of the word are not part of the pointer. The cast turns a reference to
  // another kind of server object into null, which copy_in refuses.
  return dynamic_cast<Dataspace *>(reinterpret_cast<Zv::Epiface *>(w1 & ~3U));
}

long Dataspace::clear(uint32_t offset, uint32_t size)
{
  if (offset >= rounded_size())
    return -ZV_ERANGE;
  uint32_t n = min32(rounded_size() - offset, size);
  while (n)
    {
      // Asking with the write right makes a writable page-by-page dataspace give a shared page its
      // own copy first, so the clearing does not reach the other holders.
      Fpage_info const fi = map_info(offset, ZV_FPAGE_RWX);
      if (fi.failed())
        return fi.error();
      Zv_fpage const fp(fi.fpage);
      uintptr_t const from = fp.address() + fi.offset;
      // A chunk ends with its flexpage or with the request. In a 4 KB flexpage with fi.offset
      // 0x800 it is at most 0x800 bytes, and the next one starts on a page boundary.
      uint32_t const c = min32((uint64_t(1) << fp.order()) - fi.offset, n);
      memset(reinterpret_cast<void *>(from), 0, c);
      mem_op(0, from, from + c);
      offset += c;
      n -= c;
    }
  return 0;
}

void Dataspace::unmap_all()
{
  Unmap_batch batch;
  // The offset has 64 bits, since a 32-bit one would wrap before it reached a rounded size of 4
  // GB.
  for (uint64_t off = 0; off < rounded_size(); )
    {
      Fpage_info const fi = map_info(uint32_t(off), ZV_FPAGE_RWX);
      if (fi.failed())
        break;
      Zv_fpage const fp(fi.fpage);
      batch.add(fp.raw() | ZV_FPAGE_RWX);
      off += (uint64_t(1) << fp.order()) - fi.offset;
    }
}

uint32_t Dataspace::copy(uint32_t dst_offset, Dataspace *src, uint32_t src_offset, uint32_t size)
{
  // The destination is bounded by its exact size, the source by its rounded size: the rest of the
  // source's last page may be read, but nothing is written past the destination's end.
  if (dst_offset >= _size || src_offset >= src->rounded_size())
    return 0;
  uint32_t const n = min32(min32(size, _size - dst_offset), src->rounded_size() - src_offset);
  // Onto a range behind its source in the same dataspace, the copy runs
  // from the end, so that it reads no byte it has written.
  bool const backward = src == this && dst_offset > src_offset && dst_offset - src_offset < n;

  // Bytes [at, at + len) of the range, chunk by chunk through both
  // sides' addresses; false when an address cannot be had.
  auto bytes = [&](uint32_t at, uint32_t len) {
    while (len)
      {
        uint32_t c = len, from = at;
        if (backward)
          {
            // The last chunk: inside the pages that hold the last byte.
            uint32_t const last = at + len - 1;
            // The bytes from the start of the page up to and including the last one: a last byte
            // at page offset 0x234 allows 0x235. The smaller of the two sides keeps the chunk
            // inside one page on both.
            uint32_t const in_d = ((dst_offset + last) & (Page - 1)) + 1;
            uint32_t const in_s = ((src_offset + last) & (Page - 1)) + 1;
            c = in_d < in_s ? in_d : in_s;
            if (c > len)
              c = len;
            from = at + len - c;
          }
        uintptr_t sa, da;
        size_t sl, dl;
        if (src->address(src_offset + from, F_r, &sa, &sl) < 0
            || address(dst_offset + from, F_w, &da, &dl) < 0)
          return false;
        c = min32(min32(c, sl), dl);
        memmove(reinterpret_cast<void *>(da), reinterpret_cast<void const *>(sa), c);
        mem_op(3, da, da + c);
        mem_op(0, da, da + c);
        if (!backward)
          at += c;
        len -= c;
      }
    return true;
  };

  // Page sharing takes the whole pages; the bytes in front of and behind
  // them are copied.
  auto *dst = dynamic_cast<Dataspace_noncont *>(this);
  // Without sharing, lead stays n and tail equals n, so one call of bytes does the whole copy and
  // the other has nothing to do.
  uint32_t lead = n, pages = 0;
  if (dst && dst->can_share(src, dst_offset, src_offset))
    {
      // With 4 KB pages, dst_offset 0x1800 and n 0x3000, lead is 0x800, two pages are shared, and
      // tail starts at 0x2800 with 0x800 bytes left to copy.
      uint32_t const ps = uint32_t(page_size());
      lead = (ps - (dst_offset & (ps - 1))) & (ps - 1);
      if (lead > n)
        lead = n;
      pages = (n - lead) / ps;
    }
  uint32_t const tail = lead + pages * uint32_t(page_size());
  auto share = [&](uint32_t i) {
    uint32_t const at = lead + i * uint32_t(page_size());
    dst->share_page(dst_offset + at, src, src_offset + at);
  };

  // The three parts run in reverse order too. What was done before a failure lies at the end of
  // the range, so no count of leading bytes can be answered and the result is 0.
  if (backward)
    {
      if (!bytes(tail, n - tail))
        return 0;
      for (uint32_t i = pages; i--; )
        share(i);
      return bytes(0, lead) ? n : 0;
    }
  if (!bytes(0, lead))
    return 0;
  for (uint32_t i = 0; i < pages; ++i)
    share(i);
  return bytes(tail, n - tail) ? n : tail;
}

Zv::Msg_tag Dataspace::map(uint32_t label, Zv::Utcb *u)
{
  uint32_t mflags = u->values[6];
  unsigned allowed = (_flags & F_rights) | F_caching;
  if (label & ZV_CAP_FPAGE_W)
    {
      if ((mflags & F_w) && !(_flags & F_w))
        return error_reply(-ZV_EPERM);
    }
  else
    {
      if (mflags & F_w)
        return error_reply(-ZV_EPERM);
      allowed &= ~uint32_t(F_w);
    }
  if ((mflags & F_x) && !(_flags & F_x))
    return error_reply(-ZV_EPERM);
  // Write and execute were refused above when not permitted; the other rights that the flags lack
  // are dropped silently here.
  mflags &= allowed;

  uint32_t const offset = u->values[2] & ~(Page - 1);
  if (offset >= rounded_size())
    {
      Zv::cout << "KIV: ds access out of bounds: offset=" << Zv::hex << offset << " size="
               << _size << Zv::dec << "\n";
      return error_reply(-ZV_ERANGE);
    }
  uint32_t const hot_spot = u->values[4] & ~(Page - 1);
  Fpage_info const fi = map_info(offset, mflags, hot_spot, 0, ~0U);
  if (fi.failed())
    return error_reply(fi.error());

  // The numerically larger caching value wins: a request of 0x10 on a dataspace with 0x20 is
  // mapped with 0x20.
  uint32_t const caching = (mflags & F_caching) > (_flags & F_caching) ? mflags & F_caching
                                                                        : _flags & F_caching;
  u->values[0] = hot_spot | caching_attr(caching) | ZV_ITEM_MAP;
  u->values[1] = fi.fpage;
  return Zv::Msg_tag(0, 0, 1, 0);
}

long Dataspace::copy_in(Zv::Msg_tag tag, uint32_t label, Zv::Utcb *u)
{
  if (!(label & ZV_CAP_FPAGE_W) || !(_flags & F_w))
    return -ZV_EACCESS;
  // The typed item follows directly after the untyped words, so their count is its index.
  unsigned const w = tag.words();
  Dataspace *src = tag.items() ? from_local_ref(u->values[w], u->values[w + 1]) : nullptr;
  if (!src)
    return -ZV_EINVAL;
  if (u->values[6])
    copy(u->values[2], src, u->values[4], u->values[6]);
  return 0;
}

Zv::Msg_tag Dataspace::dispatch(Zv::Msg_tag tag, uint32_t label, Zv::Utcb *u)
{
  switch (tag.label())
    {
    case ZV_PROTO_DATASPACE:
      break;
    case ZV_PROTO_META:
      return meta_dispatch(dataspace_type, tag, u);
    default:
      return error_reply(-ZV_EBADPROTO);
    }

  if (long e = check_request(tag))
    return error_reply(e);
  // The words each operation reads.
  static uint8_t const needs[] = {7, 6, 1, 8, 6};
  uint32_t const op = u->values[0];
  if (op >= sizeof(needs))
    return error_reply(-ZV_ENOSYS);
  if (tag.words() < needs[op])
    return error_reply(-ZV_EMSGTOOSHORT);

  // op is below five here, so the default case is the one operation left, allocation.
  switch (op)
    {
    case Zv::Ds::Op_map:
      return map(label, u);
    case Zv::Ds::Op_clear:
      if (!(label & ZV_CAP_FPAGE_W) || !(_flags & F_w))
        return error_reply(-ZV_EACCESS);
      return error_reply(clear(u->values[2], u->values[4]));
    case Zv::Ds::Op_info:
      u->values[0] = _size;
      u->values[1] = 0;
      // A client without the write right on its capability sees the dataspace as read-only.
      u->values[2] = label & ZV_CAP_FPAGE_W ? _flags : _flags & ~uint32_t(F_w);
      u->values[3] = 0;
      return Zv::Msg_tag(0, 4, 0, 0);
    case Zv::Ds::Op_copy_in:
      return error_reply(copy_in(tag, label, u));
    default:
      return error_reply(allocate(u->values[2], u->values[4], label & 3));
    }
}

}
