// Page-by-page dataspaces: tables by size, first touch, clear,
// copy-on-write, and a model of several dataspaces in two quotas under
// random writes, copies, clears and deletions.

#include <string.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/protocols.h>

#include "dataspace_noncont.h"
#include "dataspace_static.h"
#include "runtime_error.h"
#include "test_env.h"

namespace {

using Kiv::Dataspace;
using Kiv::Dataspace_noncont;

uint32_t const Ps = 4096;

using Unit::Fake_kernel;

// The flexpages of the task unmaps so far.
std::vector<uint32_t> unmapped()
{
  std::vector<uint32_t> r;
  for (auto const &call : Fake_kernel::unmaps())
    r.insert(r.end(), call.begin(), call.end());
  return r;
}

// The quota a container's pages take.
uint32_t container_pages(Kiv::Q_alloc const &c)
{
  uint32_t n = 0;
  for (Kiv::Malloc_page *p = c.pages(); p; p = p->next)
    n += Ps;
  return n;
}

// A read through here brings in a missing page and charges it, so code that only wants to look
// uses page(). The window must end with the page: at 0x1234 that leaves 0x1000 - 0x234 = 0xdcc
// bytes.
uint8_t *at(Dataspace *d, uint32_t off, unsigned access)
{
  uintptr_t a;
  size_t n;
  EXPECT_EQ(d->address(off, access, &a, &n), 0);
  EXPECT_EQ(n, Ps - off % Ps);
  return reinterpret_cast<uint8_t *>(a);
}

uint8_t read(Dataspace *d, uint32_t off) { return *at(d, off, Dataspace::F_r); }
// Asking with F_w comes before the store, because that call is what replaces a shared page by one
// of the writer's own.
void write(Dataspace *d, uint32_t off, uint8_t v) { *at(d, off, Dataspace::F_w) = v; }

TEST(DataspaceNoncont, TablesBySize)
{
  Fake_kernel k;
  // table is the bytes charged beside the object's page: 4 per entry, rounded up to 1 KB. One page
  // needs no table; 0x100001 bytes are 257 pages, 1028 bytes, so 2048. Above 4 MB the first level
  // has one entry per 4 MB instead, so 0x400001 needs 2 entries (1024 bytes) and 0x7fffffff needs
  // 512 (2048 bytes).
  struct { uint32_t size; uint32_t table; } const cases[] = {
    {1, 0}, {4096, 0}, {4097, 1024}, {0x100000, 1024}, {0x100001, 2048},
    {0x400000, 4096}, {0x400001, 1024}, {0x10000000, 1024}, {0x7fffffff, 2048},
  };
  for (auto const &c : cases)
    {
      Kiv::Q_alloc q(0);
      Dataspace_noncont *d = Dataspace_noncont::create(&q, c.size, 7);
      EXPECT_EQ(q.quota().used(), Ps + c.table) << c.size;
      EXPECT_EQ(d->flags(), 0x107U) << c.size << ": pages are counted";
      EXPECT_EQ(d->page_shift(), 12U);
      EXPECT_EQ(d->rounded_size(), (uint64_t(c.size) + Ps - 1) & ~uint64_t(Ps - 1));
      uint64_t phys;
      size_t n = 1;
      EXPECT_EQ(d->phys(0, &phys, &n), -ZV_EINVAL);
      EXPECT_FALSE(d->is_static());
      delete d;
      EXPECT_EQ(q.quota().used(), 0U) << c.size;
    }

  // Second-level tables come with the first page they hold.
  Kiv::Q_alloc q(0);
  // 8 MB make two first-level entries. The three offsets written below all lie in the second 4 MB,
  // so only the first write pays for a second-level table.
  Dataspace_noncont *d = Dataspace_noncont::create(&q, 0x800000, 7);
  uint32_t const base = q.quota().used();
  EXPECT_EQ(*d->page(0x500000), 0U);
  EXPECT_EQ(q.quota().used(), base) << "looking builds nothing";
  write(d, 0x500000, 1);
  EXPECT_EQ(q.quota().used(), base + 2 * Ps) << "the table and the page";
  write(d, 0x7ff000, 2);
  EXPECT_EQ(q.quota().used(), base + 3 * Ps);
  write(d, 0x400000, 3);
  EXPECT_EQ(q.quota().used(), base + 4 * Ps);
  EXPECT_EQ(read(d, 0x500000), 1);
  EXPECT_EQ(d->map_info(0x800000, 4).error(), -ZV_ERANGE);
  delete d;
  EXPECT_EQ(q.quota().used(), 0U);
}

TEST(DataspaceNoncont, FirstTouchAndClear)
{
  Fake_kernel k;
  Kiv::Q_alloc q(0);
  Dataspace_noncont *d = Dataspace_noncont::create(&q, 5 * Ps, 7);
  uint32_t const base = q.quota().used();

  // Neighbouring pages of this dataspace need not be neighbours in memory, so even an unlimited
  // window gives a flexpage of one page. 0x1234 is 0x234 into it.
  Dataspace::Fpage_info fi = d->map_info(0x1234, Dataspace::F_r, 0x5000, 0, ~0U);
  Zv_fpage const fp(fi.fpage);
  EXPECT_EQ(fp.order(), 12U) << "one page, whatever the hot spot";
  EXPECT_EQ(fp.rights(), unsigned(ZV_FPAGE_RO));
  EXPECT_EQ(fi.offset, 0x234U);
  EXPECT_EQ(q.quota().used(), base + Ps);
  EXPECT_EQ(Kiv::Pages::ref_count(fp.address()), 1U);
  EXPECT_EQ(read(d, 0x1000), 0) << "a cleared page";
  EXPECT_EQ(d->map_info(0x1000, 7).fpage & ~0xfffU, fp.address()) << "the same page again";
  EXPECT_EQ(q.quota().used(), base + Ps);

  // Only multiples of 0x100 get the mark, so the reads below stay on such offsets; elsewhere a 0
  // would prove nothing.
  for (uint32_t off = 0; off < 5 * Ps; off += 0x100)
    write(d, off, 0xaa);
  uint32_t const full = q.quota().used();
  // A partial page is cleared in place, whole pages are dropped.
  Fake::calls.clear();
  // The range is 0x800 to 0x30ff: the end of page 0 and the first 0x100 bytes of page 3 are zeroed
  // in place, pages 1 and 2 go back to the quota.
  EXPECT_EQ(d->clear(0x800, 0x2900), 0);
  EXPECT_EQ(q.quota().used(), full - 2 * Ps);
  EXPECT_EQ(unmapped().size(), 2U) << "the dropped pages are revoked";
  EXPECT_EQ(read(d, 0x700), 0xaa);
  EXPECT_EQ(read(d, 0x800), 0);
  EXPECT_EQ(read(d, 0xf00), 0);
  EXPECT_EQ(read(d, 0x3000), 0);
  EXPECT_EQ(read(d, 0x3100), 0xaa);
  EXPECT_EQ(q.quota().used(), full - 2 * Ps);
  EXPECT_EQ(read(d, 0x1000), 0);
  EXPECT_EQ(read(d, 0x2f00), 0);
  EXPECT_EQ(q.quota().used(), full) << "the dropped pages read as fresh zeros";
  EXPECT_EQ(d->clear(5 * Ps, 1), -ZV_ERANGE);
  // The sum 0x4100 + 0xffffffff does not fit in 32 bits; the result expected is a clear of the
  // 0xf00 bytes left in the dataspace.
  EXPECT_EQ(d->clear(4 * Ps + 0x100, ~0U), 0);
  EXPECT_EQ(read(d, 4 * Ps), 0xaa);
  EXPECT_EQ(read(d, 4 * Ps + 0x100), 0);
  EXPECT_EQ(read(d, 4 * Ps + 0xf00), 0);
  delete d;
}

TEST(DataspaceNoncont, AllocateRange)
{
  Fake_kernel k;
  Kiv::Q_alloc q(0);
  Dataspace_noncont *d = Dataspace_noncont::create(&q, 3 * Ps + 100, 7);
  uint32_t const base = q.quota().used();
  // pages is the total after the row, since the dataspace is kept from row to row. 0xff0 with 0x20
  // bytes crosses 0x1000, so it adds page 1 to page 0. The bound is the exact size, not the
  // rounded one, and a refused range adds nothing.
  struct { uint32_t off, size; long result; uint32_t pages; } const cases[] = {
    {4 * Ps, 0, -ZV_ERANGE, 0},
    {3 * Ps + 100, 1, -ZV_ERANGE, 0},        // behind the size, inside the page
    {0, 3 * Ps + 101, -ZV_ERANGE, 0},
    {0x10, 0x10, 0, 1},
    {0xff0, 0x20, 0, 2},
    {0, 3 * Ps + 100, 0, 4},
  };
  for (auto const &c : cases)
    {
      EXPECT_EQ(d->allocate(c.off, c.size, ZV_CAP_FPAGE_W), c.result) << c.off << " " << c.size;
      EXPECT_EQ(q.quota().used(), base + c.pages * Ps) << c.off << " " << c.size;
    }
  delete d;
}

TEST(DataspaceNoncont, CopyOnWrite)
{
  Fake_kernel k;
  Kiv::Q_alloc qa(0), qb(0);
  Dataspace_noncont *a = Dataspace_noncont::create(&qa, 4 * Ps, 7);
  Dataspace_noncont *b = Dataspace_noncont::create(&qb, 4 * Ps, 7);
  write(a, 0x10, 'a');
  write(a, Ps + 0x10, 'A');
  write(b, 0x10, 'b');
  uint32_t const a_used = qa.quota().used(), b_used = qb.quota().used();
  uintptr_t const p0 = *a->page(0) & ~0xfffU;

  Fake::calls.clear();
  EXPECT_EQ(b->copy(0, a, 0, 3 * Ps), 3 * Ps);
  EXPECT_EQ(*b->page(0), p0 | Dataspace_noncont::Shared);
  EXPECT_EQ(*a->page(0), p0 | Dataspace_noncont::Shared);
  EXPECT_EQ(*b->page(2 * Ps), 0U) << "an empty source page leaves the entry empty";
  EXPECT_EQ(Kiv::Pages::ref_count(p0), 2U);
  // The source pages became read-only elsewhere, b's own page went.
  auto const revoked = unmapped();
  EXPECT_NE(std::find(revoked.begin(), revoked.end(), Zv_fpage::mem(p0, 12, ZV_FPAGE_W).raw()),
            revoked.end());
  // Every holder pays for its page: b took two, dropped one.
  EXPECT_EQ(qb.quota().used(), b_used + Ps);
  EXPECT_EQ(qa.quota().used(), a_used);
  EXPECT_EQ(read(b, 0x10), 'a');
  EXPECT_EQ(read(b, Ps + 0x10), 'A');

  // A write copies the page for the writer only; its charge moves along.
  write(b, 0x10, 'B');
  EXPECT_NE(*b->page(0) & ~0xfffU, p0);
  EXPECT_EQ(*b->page(0) & Dataspace_noncont::Shared, 0U);
  EXPECT_EQ(read(a, 0x10), 'a');
  EXPECT_EQ(read(b, 0x11), 0) << "the rest of the page was copied";
  EXPECT_EQ(Kiv::Pages::ref_count(p0), 1U);
  EXPECT_EQ(qb.quota().used(), b_used + Ps);
  // The last holder keeps the page on a write, and only loses the flag.
  write(a, 0x10, 'c');
  EXPECT_EQ(*a->page(0), p0);

  // When one side goes, the survivor keeps the page it shared.
  uintptr_t const p1 = *a->page(Ps) & ~0xfffU;
  delete a;
  EXPECT_EQ(qa.quota().used(), 0U) << "a gets back exactly what it paid";
  EXPECT_EQ(Kiv::Pages::ref_count(p1), 1U);
  // b now holds p1 alone, so the write stays in place and the entry loses its flag, which is why
  // the whole entry can be compared with the bare address.
  write(b, Ps + 0x11, 'x');
  EXPECT_EQ(*b->page(Ps), p1);
  EXPECT_EQ(read(b, Ps + 0x10), 'A');
  delete b;
  EXPECT_EQ(qb.quota().used(), 0U) << "and so does b, though its page outlived a's charge";
}

// A dataspace whose quota has no room for a shared page takes none.
TEST(DataspaceNoncont, SharedPagesAreCharged)
{
  Fake_kernel k;
  // Of 8192 bytes the object's page and the table take 5120. The 3072 left are less than one page,
  // so the first shared page already fails, and no entry may be left behind.
  Kiv::Q_alloc qa(0), qb(2 * Ps);
  Dataspace_noncont *a = Dataspace_noncont::create(&qa, 2 * Ps, 7);
  Dataspace_noncont *b = Dataspace_noncont::create(&qb, 2 * Ps, 7);
  write(a, 0, 1);
  write(a, Ps, 2);
  EXPECT_EQ(qb.quota().used(), Ps + 1024) << "its object's page and its table";
  EXPECT_THROW(b->copy(0, a, 0, 2 * Ps), Zv::Out_of_memory);
  EXPECT_EQ(qb.quota().used(), Ps + 1024);
  EXPECT_EQ(*b->page(0), 0U);
  delete a;
  delete b;
  EXPECT_EQ(qb.quota().used(), 0U);
}

// A read-only boot module: whole pages shared, the partial ones copied.
TEST(DataspaceNoncont, CopyFromBootModule)
{
  Fake_kernel k;
  Kiv::Q_alloc q(0);
  uint32_t const size = 3 * Ps + 100;
  auto *mem = static_cast<uint8_t *>(Kiv::Page_alloc::instance().alloc(4 * Ps, Ps));
  ASSERT_TRUE(mem);
  for (uint32_t i = 0; i < size; ++i)
    mem[i] = uint8_t(i * 7);
  uintptr_t const m = reinterpret_cast<uintptr_t>(mem);
  auto *rom = new (&q) Kiv::Dataspace_static(m, size, uint32_t(ZV_FPAGE_RX) | Dataspace::F_counted, 12);
  EXPECT_EQ(Kiv::Pages::ref_count(m + 3 * Ps), 1U);
  Dataspace_noncont *d = Dataspace_noncont::create(&q, 5 * Ps, 7);
  // The range ends at 0x3800, so pages 1 and 2 are covered whole and can be shared, pages 0 and 3
  // only in part.
  EXPECT_EQ(d->copy(0x800, rom, 0x800, 0x3000), 0x3000U);
  EXPECT_EQ(*d->page(Ps), (m + Ps) | Dataspace_noncont::Shared);
  EXPECT_EQ(*d->page(2 * Ps), (m + 2 * Ps) | Dataspace_noncont::Shared);
  EXPECT_NE(*d->page(0) & ~0xfffU, m) << "the partial page is a copy";
  EXPECT_NE(*d->page(3 * Ps) & ~0xfffU, m + 3 * Ps);
  EXPECT_EQ(Kiv::Pages::ref_count(m + Ps), 2U);
  // The module ends at 0x3064 but its last page reaches to 0x4000. The copy goes by the rounded
  // size, so from 0x3064 on the bytes expected are those the memory holds behind the module.
  for (uint32_t i = 0x800; i < 0x3800; i += 0x3f)
    ASSERT_EQ(read(d, i), i < size ? uint8_t(i * 7) : mem[i]) << i;
  EXPECT_EQ(read(d, 0x7ff), 0);
  EXPECT_EQ(read(d, 0x3800), 0);
  // A write never reaches the module.
  write(d, Ps + 1, 0xee);
  EXPECT_EQ(mem[Ps + 1], uint8_t((Ps + 1) * 7));
  EXPECT_EQ(Kiv::Pages::ref_count(m + Ps), 1U);
  delete d;
  EXPECT_EQ(Kiv::Pages::ref_count(m + 2 * Ps), 1U) << "the module keeps its own count";
  delete rom;
}

// Several dataspaces in two quotas against byte arrays: every read sees
// what the model holds, every quota holds exactly its tables and one page
// per entry that has one, and every page is counted once per holder.
TEST(DataspaceNoncont, RandomAgainstModel)
{
  Fake_kernel k;
  Kiv::Page_alloc &pa = Kiv::Page_alloc::instance();
  size_t const free_before = pa.avail();
  // The fixed seed makes each run take the same steps, so a failing step number can be reached
  // again.
  std::mt19937 rng(1234);
  auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };

  // One dataspace and its model. size is the exact size, which bounds copies into it; bytes is as
  // long as the rounded size, which bounds reads, writes, clears and copies out of it.
  struct Slot
  {
    Kiv::Q_alloc *q;
    uint32_t size;
    Dataspace_noncont *d = nullptr;
    std::vector<uint8_t> bytes;
  };
  Kiv::Q_alloc qa(0), qb(0);
  uint32_t const sizes[] = {100, Ps, 3 * Ps + 5, 9 * Ps, 17 * Ps + 1};
  std::vector<Slot> slots;
  for (unsigned i = 0; i < 6; ++i)
    slots.push_back(Slot{i % 2 ? &qb : &qa, sizes[pick(5)], nullptr, {}});
  auto make = [&](Slot &s) {
    s.d = Dataspace_noncont::create(s.q, s.size, 7);
    s.bytes.assign(size_t(s.d->rounded_size()), 0);
  };
  for (Slot &s : slots)
    make(s);

  // The expected use is worked out from the entries, and a shared page is charged again for each
  // entry that holds it, even twice in one quota. The largest size has 18 pages, so 72 bytes of
  // table, rounded to 1024. The entries are looked at with page(), because read() would bring in
  // missing pages and change the count.
  auto check_books = [&] {
    std::map<uintptr_t, uint32_t> holders;
    for (Kiv::Q_alloc *q : {&qa, &qb})
      {
        uint32_t expect = container_pages(*q);
        for (Slot &s : slots)
          if (s.q == q)
            {
              uint32_t const pages = uint32_t(s.d->rounded_size() / Ps);
              if (pages > 1)
                expect += (pages * 4 + 1023) & ~1023U;
              // An entry below 4096 has no address bits, so it holds no page.
              for (uint32_t p = 0; p < pages; ++p)
                if (Dataspace_noncont::Page e = *s.d->page(p * Ps); e >= Ps)
                  {
                    expect += Ps;
                    ++holders[e & ~0xfffU];
                  }
            }
        ASSERT_EQ(q->quota().used(), expect);
      }
    for (auto const &h : holders)
      ASSERT_EQ(Kiv::Pages::ref_count(h.first), h.second) << std::hex << h.first;
  };

  for (unsigned step = 0; step < 4000; ++step)
    {
      Slot &s = slots[pick(unsigned(slots.size()))];
      uint32_t const rounded = uint32_t(s.bytes.size());
      uint32_t const off = pick(rounded);
      // Writes, reads and copies take two of eight cases each, clears one. The last replaces the
      // dataspace in one of four draws, so about once in 32 steps.
      switch (pick(8))
        {
        case 0: case 1:
          {
            uint8_t const v = uint8_t(rng());
            write(s.d, off, v);
            s.bytes[off] = v;
            break;
          }
        case 2: case 3:
          ASSERT_EQ(read(s.d, off), s.bytes[off]) << step;
          break;
        case 4: case 5:
          {
            Slot &src = slots[pick(unsigned(slots.size()))];
            // Page-aligned offsets share, others copy.
            bool const aligned = pick(2);
            uint32_t const so = aligned ? pick(uint32_t(src.bytes.size() / Ps)) * Ps
                                        : pick(uint32_t(src.bytes.size()));
            uint32_t const dofs = aligned ? (off & ~(Ps - 1)) : off;
            uint32_t const size = pick(3 * Ps);
            uint32_t n = size;
            // The min keeps the difference from wrapping when dofs lies behind the exact size but
            // inside the last page: size 100 and dofs 300 give 0. With size 12293 and dofs 12288,
            // 5 bytes are left.
            if (n > s.size - std::min(s.size, dofs))
              n = s.size - std::min(s.size, dofs);
            if (n > src.bytes.size() - so)
              n = uint32_t(src.bytes.size() - so);
            // The source bytes are saved first, because src may be the same slot and the ranges
            // may overlap.
            std::vector<uint8_t> const from(src.bytes.begin() + so, src.bytes.begin() + so + n);
            ASSERT_EQ(s.d->copy(dofs, src.d, so, size), dofs < s.size ? n : 0U) << step;
            std::copy(from.begin(), from.end(), s.bytes.begin() + dofs);
            break;
          }
        case 6:
          {
            uint32_t const size = pick(3 * Ps);
            ASSERT_EQ(s.d->clear(off, size), 0);
            std::fill(s.bytes.begin() + off, s.bytes.begin() + std::min(rounded, off + size), 0);
            break;
          }
        default:
          if (pick(4))
            break;
          // Pages shared with other slots must outlive this; their models keep the bytes, and
          // later reads compare them.
          delete s.d;
          s.size = sizes[pick(5)];
          make(s);
          break;
        }
      if (step % 50 == 0)
        check_books();
    }
  check_books();

  // The entries are compared directly, since reading through the dataspace would fill the empty
  // ones. An entry without a page stands for zeros.
  for (Slot &s : slots)
    for (uint32_t p = 0; p < s.bytes.size(); p += Ps)
      {
        Dataspace_noncont::Page const e = *s.d->page(p);
        for (uint32_t i = 0; i < Ps; ++i)
          ASSERT_EQ(e >= Ps ? reinterpret_cast<uint8_t const *>(e & ~0xfffU)[i] : 0, s.bytes[p + i]);
      }
  for (Slot &s : slots)
    delete s.d;
  EXPECT_EQ(qa.quota().used(), 0U);
  EXPECT_EQ(qb.quota().used(), 0U);
  EXPECT_EQ(pa.avail(), free_before) << "every page back";
}

}

namespace {

// A copy inside one dataspace onto a range behind its source moves the
// bytes as they were, shared or copied.
TEST(DataspaceNoncont, OverlappingCopyInside)
{
  Fake_kernel k;
  Kiv::Q_alloc q(0);
  // Equal offsets within the page allow sharing; 0x100 against 0 and 0 against 0x1100 force byte
  // copies. In the first row page 1 is both source and target, so going upwards would overwrite it
  // before it was copied on.
  struct { uint32_t dst, src, size; } const cases[] = {
    {0x1000, 0, 0x3000},                 // whole pages
    {0x1800, 0x800, 0x3000},             // pages with partial ends
    {0x100, 0, 0x3000},                  // bytes only
    {0, 0x1100, 0x3000},                 // in front of the source
  };
  for (auto const &c : cases)
    {
      Dataspace_noncont *d = Dataspace_noncont::create(&q, 6 * Ps, 7);
      std::vector<uint8_t> model(6 * Ps);
      for (uint32_t i = 0; i < 6 * Ps; ++i)
        {
          // i * 13 repeats every 256 bytes, so the page number is added to make a page that lands
          // in the wrong place show.
          model[i] = uint8_t(i * 13 + i / Ps);
          write(d, i, model[i]);
        }
      EXPECT_EQ(d->copy(c.dst, d, c.src, c.size), c.size);
      memmove(&model[c.dst], &model[c.src], c.size);
      for (uint32_t i = 0; i < 6 * Ps; ++i)
        ASSERT_EQ(read(d, i), model[i]) << c.dst << " " << c.src << " at " << i;
      delete d;
    }
}

}
