/*
 * Keeps memory as single pages behind a table of entries, in three layouts that differ in how page
 * and alloc_page find an entry. map_info is where pages come into being: it fills an empty entry
 * with a cleared page and replaces a shared page by a copy when write access is asked; address and
 * allocate go through it. share_page puts one page into two entries and marks it Shared, so that a
 * later write request copies it. The page array counts the holders of a page, and the quota is
 * charged per entry, so the two must be kept in step separately.
 */
#include "dataspace_noncont.h"

#include <assert.h>
#include <string.h>

#include <zv/cap_selector.h>
#include <zv/error_codes.h>
#include <zv/fpage.h>

#include "clear_page.h"
#include "kernel_calls.h"
#include "page_alloc.h"
#include "pages.h"
#include "q_alloc.h"
#include "runtime_error.h"
#include "sys.h"

namespace Kiv {

namespace {

using Page = Dataspace_noncont::Page;

enum : uint32_t
{
  Ps = Dataspace_noncont::Page_size,
  Addr_mask = ~(Ps - 1),
  Table_align = 1024,
  Second_level = 1024,                  // entries of a second-level table
  Small_max = Second_level * Ps,        // 4 MB
};

inline uint32_t round_up(uint32_t v, uint32_t a) { return (v + a - 1) & ~(a - 1); }
// The sum is formed in 64 bits, as a size close to 4 GB would wrap when rounded up.
inline uint32_t page_count(uint32_t size) { return uint32_t((uint64_t(size) + Ps - 1) >> 12); }

// A cleared table from the page allocator, charged to the quota.
Page *take_table(Quota &q, uint32_t size, uint32_t align)
{
  if (!q.alloc(size))
    Zv::throw_out_of_memory();
  void *t = Page_alloc::instance().alloc(size, align);
  if (!t)
    {
      q.free(size);
      Zv::throw_out_of_memory();
    }
  memset(t, 0, size);
  return static_cast<Page *>(t);
}

void give_table(Quota &q, void *t, uint32_t size)
{
  Page_alloc::instance().free(t, size);
  q.free(size);
}

class Mem_one_page : public Dataspace_noncont
{
public:
  using Dataspace_noncont::Dataspace_noncont;
  // The entries belong to the derived classes, so each of their destructors lets go of the pages
  // itself, before the base part is gone.
  ~Mem_one_page() override { free_page(&_entry); }

  Page *page(uint32_t) override { return &_entry; }
  Page *alloc_page(uint32_t offset) override { return page(offset); }

private:
  Page _entry = 0;
};

class Mem_small : public Dataspace_noncont
{
public:
  using Dataspace_noncont::Dataspace_noncont;
  ~Mem_small() override
  {
    // The table is null when create could not get one and deletes the half-built object.
    if (!_table)
      return;
    for (uint32_t i = page_count(_size); i--; )
      free_page(&_table[i]);
    give_table(Q_alloc::quota_of(this), _table, table_size());
  }

  uint32_t table_size() const { return round_up(page_count(_size) * 4, Table_align); }
  void set_table(Page *t) { _table = t; }

  Page *page(uint32_t offset) override { return &_table[offset >> Page_shift]; }
  Page *alloc_page(uint32_t offset) override { return page(offset); }

private:
  Page *_table = nullptr;
};

class Mem_big : public Dataspace_noncont
{
public:
  using Dataspace_noncont::Dataspace_noncont;
  ~Mem_big() override
  {
    if (!_dir)
      return;
    uint32_t const n = dir_entries();
    for (uint32_t i = 0; i < n; ++i)
      if (Page *t = _dir[i])
        for (uint32_t j = 0; j < Second_level; ++j)
          free_page(&t[j]);
    Quota &q = Q_alloc::quota_of(this);
    for (uint32_t i = 0; i < n; ++i)
      if (Page *t = _dir[i])
        {
          give_table(q, t, Ps);
          _dir[i] = nullptr;
        }
    give_table(q, _dir, dir_size());
  }

  // One entry covers 1024 pages, or 4 MB: 5 MB are 1280 pages and need two entries, whose 8 bytes
  // are rounded up to a table of 1024.
  uint32_t dir_entries() const { return (page_count(_size) + Second_level - 1) / Second_level; }
  uint32_t dir_size() const { return round_up(dir_entries() * 4, Table_align); }
  void set_dir(Page **d) { _dir = d; }

  Page *page(uint32_t offset) override
  {
    // One word serves all dataspaces of this kind and is reset at each call, so a missing table
    // reads as an entry without a page. Code that stores an entry goes through alloc_page.
    static Page empty;
    empty = 0;
    Page *t = _dir[offset >> 22];
    return t ? &t[(offset >> Page_shift) & (Second_level - 1)] : &empty;
  }

  Page *alloc_page(uint32_t offset) override
  {
    Page *&t = _dir[offset >> 22];
    if (!t)
      {
        t = take_table(Q_alloc::quota_of(this), Ps, Ps);
        assert((reinterpret_cast<uintptr_t>(t) & 0xfff) == 0);
      }
    return &t[(offset >> Page_shift) & (Second_level - 1)];
  }

private:
  Page **_dir = nullptr;
};

inline uintptr_t page_addr(Page e) { return e & Addr_mask; }
// Flag bits alone stay below the page size, so they do not count as a page.
inline bool holds_page(Page e) { return e >= Ps; }

}

Dataspace_noncont *Dataspace_noncont::create(Malloc_container *c, uint32_t size, uint32_t flags)
{
  // A size of zero ends here too; its rounded size is zero, so map_info refuses any offset.
  if (size <= Ps)
    return new (c) Mem_one_page(size, flags);
  // The object goes again when its table cannot be had.
  if (size <= Small_max)
    {
      Mem_small *d = new (c) Mem_small(size, flags);
      try { d->set_table(take_table(Q_alloc::quota_of(d), d->table_size(), Table_align)); }
      catch (...) { delete d; throw; }
      return d;
    }
  Mem_big *d = new (c) Mem_big(size, flags);
  try
    {
      d->set_dir(reinterpret_cast<Page **>(take_table(Q_alloc::quota_of(d), d->dir_size(),
                                                        Table_align)));
    }
  catch (...) { delete d; throw; }
  return d;
}

void Dataspace_noncont::unmap_page(Page const *e, bool write_only)
{
  task_unmap(ZV_BASE_TASK_CAP, Unmap_other_spaces,
             Zv_fpage::mem(page_addr(*e), Page_shift, write_only ? ZV_FPAGE_W : ZV_FPAGE_RWX).raw());
}

// The mappings go first, because the memory may return to the allocator right after the count
// drops. The entry and its charge stay as they are: free_page clears and refunds them, share_page
// reuses both.
void Dataspace_noncont::release(Page *e)
{
  unmap_page(e, false);
  uintptr_t const p = page_addr(*e);
  if (Pages::dec_ref(p) == 0)
    Page_alloc::instance().free(reinterpret_cast<void *>(p), Ps);
}

void Dataspace_noncont::free_page(Page *e)
{
  if (!holds_page(*e))
    return;
  release(e);
  Q_alloc::quota_of(this).free(Ps);
  *e = 0;
}

// The hot spot and its window are ignored, since the flexpage is a single page.
Dataspace::Fpage_info Dataspace_noncont::map_info(uint32_t offset, unsigned rights, uint32_t,
                                                  uint32_t, uint32_t)
{
  if (offset >= rounded_size())
    return Fpage_info::error(-ZV_ERANGE);
  Page *e = alloc_page(offset);
  unsigned const r = rights & _flags & ZV_FPAGE_RIGHTS_MASK;

  if ((r & ZV_FPAGE_W) && (*e & Shared))
    {
      uintptr_t const old = page_addr(*e);
      // The last holder keeps the page and just drops the mark. A counted static source holds a
      // count of its own from construction, so its pages are copied rather than written.
      if (Pages::ref_count(old) == 1)
        *e &= ~Shared;
      else
        {
          // The entry's charge goes over to its own copy.
          void *n = Page_alloc::instance().alloc(Ps, Ps);
          // Nothing has changed yet, so the throw leaves the entry on its old page.
          if (!n)
            Zv::throw_out_of_memory();
          uintptr_t const a = reinterpret_cast<uintptr_t>(n);
          Pages::inc_ref(a);
          memcpy(n, reinterpret_cast<void const *>(old), Ps);
          mem_op(3, a, a + Ps);
          mem_op(0, a, a + Ps);
          // This must precede the new entry, as unmap_page takes the address from it. Other tasks
          // would otherwise go on reading the old page. The old count was above one, so dropping
          // it frees nothing.
          unmap_page(e, false);
          Pages::dec_ref(old);
          *e = Page(a);
        }
    }

  if (!holds_page(*e))
    {
      Quota &q = Q_alloc::quota_of(this);
      if (!q.alloc(Ps))
        Zv::throw_out_of_memory();
      void *n = Page_alloc::instance().alloc(Ps, Ps);
      if (!n)
        {
          q.free(Ps);
          Zv::throw_out_of_memory();
        }
      uintptr_t const a = reinterpret_cast<uintptr_t>(n);
      clear_page(n);
      mem_op(0, a, a + Ps);
      Pages::inc_ref(a);
      *e = Page(a);
    }

  return {Zv_fpage::mem(page_addr(*e), Page_shift, r).raw(), offset & (Ps - 1)};
}

long Dataspace_noncont::address(uint32_t offset, unsigned access, uintptr_t *addr, size_t *avail)
{
  Fpage_info const fi = map_info(offset, access);
  if (fi.failed())
    return -ZV_ERANGE;
  *addr = Zv_fpage(fi.fpage).address() + fi.offset;
  *avail = Ps - fi.offset;
  return 0;
}

long Dataspace_noncont::allocate(uint32_t offset, uint32_t size, unsigned rights)
{
  // The signed difference is negative for an offset between the exact and the rounded size, so
  // such a request is refused even with size 0.
  if (offset >= rounded_size() || int64_t(size) > int64_t(_size) - offset)
    return -ZV_ERANGE;
  // With the write right included, shared pages get their copies now instead of at the first
  // write.
  unsigned r = (_flags & ZV_FPAGE_RIGHTS_MASK) | F_caching;
  if (!(rights & ZV_CAP_FPAGE_W))
    r &= ~unsigned(ZV_FPAGE_W);
  uint64_t const end = (uint64_t(offset) + size + Ps - 1) & ~uint64_t(Ps - 1);
  for (uint64_t p = offset & Addr_mask; p < end; p += Ps)
    {
      Fpage_info const fi = map_info(uint32_t(p), r);
      if (fi.failed())
        return fi.error();
    }
  return 0;
}

long Dataspace_noncont::clear(uint32_t offset, uint32_t size)
{
  if (offset >= rounded_size())
    return -ZV_ERANGE;
  // Whole pages are dropped and refunded instead of being overwritten, as the next touch brings a
  // cleared page. For offset 0x1800 and size 0x3000, lead_end is 0x2000 and tail 0x4000: two pages
  // are dropped, and 0x800 bytes on either side are cleared in place.
  uint64_t const n = rounded_size() - offset < size ? rounded_size() - offset : size;
  uint32_t const end = uint32_t(offset + n);
  uint32_t const lead_end = round_up(offset, Ps) < end ? round_up(offset, Ps) : end;
  uint32_t const tail = (end & Addr_mask) > lead_end ? end & Addr_mask : lead_end;
  if (offset < lead_end)
    Dataspace::clear(offset, lead_end - offset);
  // page builds no table, so clearing an untouched stretch costs no memory; free_page leaves an
  // empty entry unwritten.
  for (uint32_t p = lead_end; p < tail; p += Ps)
    free_page(page(p));
  if (tail < end)
    Dataspace::clear(tail, end - tail);
  return 0;
}

long Dataspace_noncont::phys(uint32_t, uint64_t *, size_t *) { return -ZV_EINVAL; }

bool Dataspace_noncont::can_share(Dataspace const *src, uint32_t dst_offset,
                                  uint32_t src_offset) const
{
  // Both offsets must have the same position within a page: 0x5800 and 0x2800 match, 0x5800 and
  // 0x2000 do not.
  if (!(_flags & F_counted) || !(src->flags() & F_counted)
      || ((dst_offset ^ src_offset) & (page_size() - 1)))
    return false;
  if (dynamic_cast<Dataspace_noncont const *>(src))
    return src->page_shift() == page_shift();
  // A static source has no entry to mark Shared, so its own writes could not trigger a copy; it
  // therefore has to be read-only.
  return !(src->flags() & F_w) && src->is_static() && src->page_shift() >= page_shift();
}

void Dataspace_noncont::share_page(uint32_t dst_offset, Dataspace *src, uint32_t src_offset)
{
  uintptr_t sp;
  if (auto *s = dynamic_cast<Dataspace_noncont *>(src))
    {
      Page *se = s->page(src_offset);
      // A missing source page stands for zeros, and an empty destination entry reads the same, so
      // nothing is allocated.
      if (!holds_page(*se))
        {
          free_page(page(dst_offset));
          return;
        }
      if (!(*se & Shared))
        {
          // Tasks that had the source page writable lose that right, so their next write has to
          // come back through map_info, which sees the mark and copies.
          s->unmap_page(se, true);
          *se |= Shared;
        }
      sp = page_addr(*se);
    }
  else
    {
      uintptr_t a;
      size_t avail;
      if (src->address(src_offset, F_r, &a, &avail) < 0)
        return;
      sp = a & Addr_mask;
    }

  Page *de = alloc_page(dst_offset);
  // Both entries already hold this page, so count and charge are right as they stand.
  if (holds_page(*de) && page_addr(*de) == sp)
    {
      *de |= Shared;
      return;
    }
  // A page held already paid for its entry; an empty entry pays now.
  if (holds_page(*de))
    release(de);
  else if (!Q_alloc::quota_of(this).alloc(Ps))
    Zv::throw_out_of_memory();
  Pages::inc_ref(sp);
  *de = Page(sp) | Shared;
}

}
