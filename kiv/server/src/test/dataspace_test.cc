// The dataspace protocol and the contiguous kinds against the fake
// kernel: flexpage orders, rights and bounds, clear and info, anonymous
// sizing, revocation, copy decisions.

#include <string.h>

#include <set>
#include <string>
#include <vector>

#include <zv/dataspace_protocol.h>
#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/protocols.h>

#include "dataspace_anon.h"
#include "dataspace_noncont.h"
#include "dataspace_static.h"
#include "kernel_calls.h"
#include "name_space.h"
#include "runtime_error.h"
#include "test_env.h"

namespace {

using Zv::Msg_tag;

using Unit::Fake_kernel;

// dispatch() takes the object's address with the capability's rights in the low bits, which works
// because the objects are aligned. In these tests 1 is a capability with W, 0 one without.
uint32_t label_of(Kiv::Dataspace *d, uint32_t rights) { return uint32_t(reinterpret_cast<uintptr_t>(d)) | rights; }

// A dataspace request with the words given from MR0 on.
Msg_tag request(Kiv::Dataspace *d, uint32_t rights, std::vector<uint32_t> const &w,
                unsigned items = 0)
{
  // w holds the plain words followed by two words per item, and the tag counts the two apart: ten
  // words with one item go out as 8 words and 1 item. The answer is written to the same UTCB, so
  // it replaces the request.
  memcpy(Fake::utcb.values, w.data(), w.size() * 4);
  return d->dispatch(Msg_tag(ZV_PROTO_DATASPACE, unsigned(w.size() - 2 * items), items, 0),
                     label_of(d, rights), &Fake::utcb);
}

TEST(Dataspace, LargestFlexpage)
{
  Fake_kernel k;
  Kiv::Q_alloc c(0);
  // A flexpage of order n needs the memory address and the hot spot to agree in their low n bits,
  // and must fit into the dataspace and the window. For the second page of the unaligned start,
  // 0x40002000 and hot spot 0x2000 agree far up, but 16 KB would begin before 0x40001000, so the
  // order is 13. With hot spot 0x1000 bit 12 differs, so it is 12. inner is where the asked offset
  // lies in the flexpage.
  struct
  {
    char const *what;
    uintptr_t start;
    uint32_t size;
    unsigned shift;
    // min counts from the start of its page and max is inclusive: with 0x20000123 and 0x200fffff,
    // 1 MB at 0x20000000 fits, while 2 MB would pass the upper bound.
    uint32_t offset, hot, min, max;
    unsigned order;
    uint32_t inner;
  } const cases[] = {
    {"2 MB pages, aligned hot spot", 0x40200000, 0x200000, 21, 0, 0x10000000, 0, ~0U, 21, 0},
    {"2 MB pages, hot spot 4 KB off", 0x40200000, 0x200000, 21, 0, 0x10001000, 0, ~0U, 12, 0},
    {"as far as the dataspace", 0x40400000, 0x400000, 12, 0x1000, 0x20001000, 0, ~0U, 22, 0x1000},
    {"as far as the window", 0x40400000, 0x400000, 12, 0x1000, 0x20001000, 0x20000123, 0x200fffff,
     20, 0x1000},
    {"unaligned start", 0x40001000, 0x3000, 12, 0, 0, 0, ~0U, 12, 0},
    {"unaligned start, second page", 0x40001000, 0x3000, 12, 0x1000, 0x2000, 0, ~0U, 13, 0},
    {"hot spot disagrees", 0x40001000, 0x3000, 12, 0x1000, 0x1000, 0, ~0U, 12, 0},
    {"at most 2^30", 0x40000000, 0x40000000, 12, 0x123000, 0x80123000, 0, ~0U, 30, 0x123000},
    {"the last page of a space end", 0xfffff000, 0x1000, 12, 0, 0xfffff000, 0, ~0U, 12, 0},
  };
  for (auto const &t : cases)
    {
      auto *d = new (&c) Kiv::Dataspace_static(t.start, t.size, ZV_FPAGE_RX, t.shift);
      // W is asked for but missing in the flags: map_info() only cuts the rights, whereas the map
      // request in the next test refuses with an error.
      Kiv::Dataspace::Fpage_info const fi = d->map_info(t.offset, ZV_FPAGE_RWX, t.hot, t.min, t.max);
      ASSERT_FALSE(fi.failed()) << t.what;
      Zv_fpage const fp(fi.fpage);
      EXPECT_EQ(fp.order(), t.order) << t.what;
      EXPECT_EQ(fp.type(), Zv_fpage::Memory) << t.what;
      EXPECT_EQ(fp.rights(), unsigned(ZV_FPAGE_RX)) << t.what << ": the flags cut the rights";
      EXPECT_EQ(fi.offset, t.inner) << t.what;
      EXPECT_EQ(fp.address() + fi.offset, t.start + t.offset) << t.what;
      EXPECT_EQ(d->map_info(uint32_t(d->rounded_size()), ZV_FPAGE_RO).error(), -ZV_ERANGE) << t.what;
      delete d;
    }
}

TEST(Dataspace, MapRightsAndBounds)
{
  Fake_kernel k;
  Kiv::Q_alloc c(0);
  auto *anon = new (&c) Kiv::Dataspace_anon(5000, ZV_FPAGE_RWX, 12);
  auto *ro = new (&c) Kiv::Dataspace_static(0x40000000, 0x2000, ZV_FPAGE_RX, 12);
  auto *rd = new (&c) Kiv::Dataspace_static(0x40000000, 0x2000, ZV_FPAGE_RO | 0x20, 12);
  struct
  {
    char const *what;
    Kiv::Dataspace *d;
    uint32_t cap, flags;
    long result;
    unsigned rights;
    // attr is what the answer's first word carries for caching: 0x10 gives 0x50, 0x20 gives 0x10
    // and 0x30 gives 0. When request and dataspace both name one, the larger counts, so 0x30
    // against 0x20 gives 0.
    uint32_t attr;
  } const cases[] = {
    {"read-write", anon, 1, ZV_FPAGE_RW, 0, ZV_FPAGE_RW, 0},
    {"all rights asked and given", anon, 1, 0xf, 0, ZV_FPAGE_RWX, 0},
    {"read-only capability, read", anon, 0, ZV_FPAGE_RO, 0, ZV_FPAGE_RO, 0},
    {"read-only capability, write", anon, 0, ZV_FPAGE_RW, -ZV_EPERM, 0, 0},
    {"write on a read-only dataspace", ro, 1, ZV_FPAGE_RW, -ZV_EPERM, 0, 0},
    {"execute where allowed", ro, 0, ZV_FPAGE_RX, 0, ZV_FPAGE_RX, 0},
    {"execute where not", rd, 1, ZV_FPAGE_RX, -ZV_EPERM, 0, 0},
    {"caching 0x10", anon, 1, ZV_FPAGE_RO | 0x10, 0, ZV_FPAGE_RO, 0x50},
    {"the dataspace's caching", rd, 1, ZV_FPAGE_RO, 0, ZV_FPAGE_RO, 0x10},
    {"the larger caching", rd, 1, ZV_FPAGE_RO | 0x30, 0, ZV_FPAGE_RO, 0},
  };
  for (auto const &t : cases)
    {
      Msg_tag const r = request(t.d, t.cap, {Zv::Ds::Op_map, 0, 0x1234, 0, 0x30001234, 0, t.flags});
      ASSERT_EQ(r.label(), t.result) << t.what;
      if (t.result)
        continue;
      EXPECT_EQ(r.items(), 1U) << t.what;
      EXPECT_EQ(Fake::utcb.values[0], 0x30001000 | t.attr | 8) << t.what;
      Zv_fpage const fp(Fake::utcb.values[1]);
      EXPECT_EQ(fp.rights(), t.rights) << t.what;
      // How large the flexpage gets depends on where the allocator put the memory, so only the
      // page of offset 0x1234 is required to lie inside. The end is formed in 64 bits because a
      // flexpage may reach up to 2^32.
      uintptr_t const page = (t.d == anon ? anon->start() : 0x40000000) + 0x1000;
      EXPECT_LE(fp.address(), page) << t.what;
      EXPECT_GT(fp.address() + (uint64_t(1) << fp.order()), page) << t.what;
    }

  // 5000 bytes round to 8192.
  EXPECT_EQ(request(anon, 1, {Zv::Ds::Op_map, 0, 0x1fff, 0, 0, 0, ZV_FPAGE_RO}).label(), 0);
  // The bound is the rounded size 0x2000, but the message prints the exact one, 0x1388 = 5000.
  std::string const out = Unit::output_of([&] {
    EXPECT_EQ(request(anon, 1, {Zv::Ds::Op_map, 0, 0x2000, 0, 0, 0, ZV_FPAGE_RO}).label(), -ZV_ERANGE);
  });
  EXPECT_EQ(out, "KIV: ds access out of bounds: offset=2000 size=1388\n");

  // Map takes seven words and copy_in eight, so both requests are one short. Opcode 5 comes with
  // eight, so there it is the opcode that is refused.
  EXPECT_EQ(request(anon, 1, {Zv::Ds::Op_map, 0, 0, 0, 0, 0}).label(), -ZV_EMSGTOOSHORT);
  EXPECT_EQ(request(anon, 1, {Zv::Ds::Op_copy_in, 0, 0, 0, 0, 0, 0}).label(), -ZV_EMSGTOOSHORT);
  EXPECT_EQ(request(anon, 1, {5, 0, 0, 0, 0, 0, 0, 0}).label(), -ZV_ENOSYS);
  EXPECT_EQ(anon->dispatch(Msg_tag(ZV_PROTO_DATASPACE, 0, 0, 0), label_of(anon, 1), &Fake::utcb).label(),
            -ZV_EMSGTOOSHORT);
  EXPECT_EQ(anon->dispatch(Msg_tag(ZV_PROTO_NAMESPACE, 1, 0, 0), label_of(anon, 1), &Fake::utcb).label(),
            -ZV_EBADPROTO);
  Fake::utcb.values[0] = 1;
  Fake::utcb.values[1] = 0;
  ASSERT_EQ(anon->dispatch(Msg_tag(ZV_PROTO_META, 2, 0, 0), 0, &Fake::utcb).label(), 0);
  EXPECT_EQ(Fake::utcb.values[0], uint32_t(ZV_PROTO_DATASPACE));
  EXPECT_STREQ(reinterpret_cast<char const *>(&Fake::utcb.values[2]), "N4Orvu9DataspaceE");
  delete anon;
  delete ro;
  delete rd;
}

TEST(Dataspace, InfoAndClear)
{
  Fake_kernel k;
  Kiv::Q_alloc c(0);
  auto *d = new (&c) Kiv::Dataspace_anon(5000, ZV_FPAGE_RWX, 12);
  // ro lies over d's memory, so a clear let through by mistake would show in mem[0]. It only
  // borrows that memory and therefore goes first at the end.
  auto *ro = new (&c) Kiv::Dataspace_static(d->start(), 0x2000, ZV_FPAGE_RX, 12);

  for (uint32_t cap : {0U, 1U})
    {
      ASSERT_EQ(request(d, cap, {Zv::Ds::Op_info}).label(), 0);
      EXPECT_EQ(Fake::utcb.values[0], 5000U);
      EXPECT_EQ(Fake::utcb.values[1], 0U);
      EXPECT_EQ(Fake::utcb.values[2], cap ? 7U : 5U) << "without W through a read-only capability";
    }

  auto *mem = reinterpret_cast<uint8_t *>(d->start());
  memset(mem, 0xaa, 0x2000);
  // Clearing needs W twice, in the capability and in the dataspace's flags; each of these two
  // requests lacks one of them.
  EXPECT_EQ(request(d, 0, {Zv::Ds::Op_clear, 0, 0, 0, 0x100, 0}).label(), -ZV_EACCESS);
  EXPECT_EQ(request(ro, 1, {Zv::Ds::Op_clear, 0, 0, 0, 0x100, 0}).label(), -ZV_EACCESS);
  EXPECT_EQ(mem[0], 0xaa);
  EXPECT_EQ(request(d, 1, {Zv::Ds::Op_clear, 0, 100, 0, 200, 0}).label(), 0);
  EXPECT_EQ(mem[99], 0xaa);
  EXPECT_EQ(mem[100], 0);
  EXPECT_EQ(mem[299], 0);
  EXPECT_EQ(mem[300], 0xaa);
  EXPECT_EQ(request(d, 1, {Zv::Ds::Op_clear, 0, 0x2000, 0, 1, 0}).label(), -ZV_ERANGE);
  // Past the end: cut at the rounded size.
  EXPECT_EQ(request(d, 1, {Zv::Ds::Op_clear, 0, 0x1ff0, 0, 0x100000, 0}).label(), 0);
  EXPECT_EQ(mem[0x1fef], 0xaa);
  EXPECT_EQ(mem[0x1ff0], 0);
  EXPECT_EQ(mem[0x1fff], 0);
  delete ro;
  delete d;
}

TEST(Dataspace, AnonymousSizing)
{
  Fake_kernel k;
  Kiv::Page_alloc &pa = Kiv::Page_alloc::instance();
  size_t const free_before = pa.avail();
  {
    Kiv::Q_alloc c(0x10000);
    auto *d = new (&c) Kiv::Dataspace_anon(5000, ZV_FPAGE_RWX, 12);
    EXPECT_EQ(d->size(), 5000U);
    EXPECT_EQ(d->rounded_size(), 0x2000U);
    EXPECT_EQ(c.quota().used(), 0x1000U + 0x2000) << "the object's page and the memory";
    EXPECT_EQ(reinterpret_cast<uint32_t const *>(d->start())[1000], 0U) << "cleared";
    // 0x10000 less the 0x3000 used leaves 0xd000, too little for 0xe001 bytes.
    EXPECT_THROW(new (&c) Kiv::Dataspace_anon(0xe001, ZV_FPAGE_RWX, 12), Zv::Out_of_memory);
    EXPECT_EQ(c.quota().used(), 0x3000U) << "a failed creation is undone";

    // All but 4 KB of what the quota has left.
    auto *all = new (&c) Kiv::Dataspace_anon(-0x1000, ZV_FPAGE_RWX, 12);
    // A negative size asks for what is left less that amount: 0xd000 - 0x1000 = 0xc000. The object
    // itself fits into the container's first page and costs nothing more. Afterwards 0x1000 is
    // left, so the same request comes to 0 and throws.
    EXPECT_EQ(all->size(), 0xc000U);
    EXPECT_EQ(c.quota().used(), 0xf000U);
    EXPECT_THROW(new (&c) Kiv::Dataspace_anon(-0x1000, ZV_FPAGE_RWX, 12), Zv::Out_of_memory);
    delete all;
    delete d;
    EXPECT_EQ(c.quota().used(), 0U);
  }
  {
    Kiv::Q_alloc c(0);
    auto *d = new (&c) Kiv::Dataspace_anon(0x200000, ZV_FPAGE_RWX, 21);
    EXPECT_EQ(d->start() % 0x200000, 0U);
    uint64_t phys = 0;
    // size goes in as the most the caller wants and comes back cut at the dataspace's end:
    // 0x200000 - 0x1000 = 0x1ff000.
    size_t size = 0x300000;
    EXPECT_EQ(d->phys(0x1000, &phys, &size), 0);
    EXPECT_EQ(phys, d->start() + 0x1000);
    EXPECT_EQ(size, 0x1ff000U);
    EXPECT_EQ(d->phys(0x200000, &phys, &size), -ZV_ERANGE);
    // Without a bound, all memory but the amount asked to be left.
    size_t const left = pa.avail();
    // The request leaves all but 1 MB, so 1 MB is the most it may take; one contiguous block can
    // come out smaller, hence the bounds instead of exact values.
    auto *most = new (&c) Kiv::Dataspace_anon(-long(left - 0x100000), ZV_FPAGE_RWX, 12);
    EXPECT_LE(most->size(), 0x100000U);
    EXPECT_GE(pa.avail(), left - 0x100000);
    delete most;
    delete d;
  }
  EXPECT_EQ(pa.avail(), free_before) << "every byte back";
}

// Nobody may reach the memory once the page allocator keeps its list in
// it: the mappings go first.
TEST(Dataspace, AnonymousMemoryRevokedBeforeItGoes)
{
  Fake_kernel k;
  Kiv::Q_alloc c(0);
  auto *d = new (&c) Kiv::Dataspace_anon(0x3000, ZV_FPAGE_RWX, 12);
  Kiv::Page_alloc &pa = Kiv::Page_alloc::instance();
  size_t const held = pa.avail();
  std::vector<size_t> at_unmap;
  // The handler notes the free memory at the moment of each unmap call. If the memory were freed
  // first, the amount would already be above held.
  Fake::handler = [&](Fake::Call const &call, Zv::Utcb *) {
    if (call.tag.label() == ZV_PROTO_TASK && call.mr[0] == 1)
      at_unmap.push_back(pa.avail());
    return Msg_tag();
  };
  delete d;
  ASSERT_EQ(at_unmap.size(), 1U);
  EXPECT_EQ(at_unmap[0], held);
  EXPECT_EQ(pa.avail(), held + 0x3000 + 0x1000) << "the memory, then the object's page";
}

// Revoking a dataspace's memory takes whole flexpages and covers the
// dataspace exactly; the flexpages go 61 to a call.
TEST(Dataspace, RevokedInBatches)
{
  Fake_kernel k;
  Kiv::Q_alloc c(0);
  uintptr_t const start = 0x40001000;
  uint32_t const size = 0x200000;
  // Split into the largest aligned pieces, the range is 4 KB, 8 KB and so on to 1 MB, which
  // reaches 0x40200000, and a last 4 KB up to 0x40201000. These ten flexpages fit one call, where
  // 512 single pages would need nine.
  auto *d = new (&c) Kiv::Dataspace_static(start, size, ZV_FPAGE_RX, 12);
  delete d;
  auto calls = Fake_kernel::unmaps();
  ASSERT_EQ(calls.size(), 1U);
  uint64_t at = start;
  for (uint32_t w : calls[0])
    {
      Zv_fpage const fp(w);
      EXPECT_EQ(fp.address(), at);
      EXPECT_EQ(fp.rights(), unsigned(ZV_FPAGE_RWX));
      at += uint64_t(1) << fp.order();
    }
  EXPECT_EQ(at, start + size);

  Fake::calls.clear();
  {
    // The scope ends before the calls are looked at, because the batch sends its last, partly
    // filled call on destruction: 130 = 61 + 61 + 8.
    Kiv::Unmap_batch b;
    for (uint32_t i = 0; i < 130; ++i)
      b.add(Zv_fpage::mem(i << 12, 12, 7).raw());
  }
  calls = Fake_kernel::unmaps();
  ASSERT_EQ(calls.size(), 3U);
  EXPECT_EQ(calls[0].size(), 61U);
  EXPECT_EQ(calls[1].size(), 61U);
  EXPECT_EQ(calls[2].size(), 8U);
  EXPECT_EQ(calls[2].back(), Zv_fpage::mem(129 << 12, 12, 7).raw());
  EXPECT_EQ(Fake::calls[0].sel & ~0xfffU, uint32_t(ZV_BASE_TASK_CAP));
  EXPECT_EQ(Fake::calls[0].mr[1], 0U) << "from every other task";
}

TEST(Dataspace, CopyDecisions)
{
  Fake_kernel k;
  Kiv::Q_alloc c(0);
  auto *src = static_cast<Kiv::Dataspace_noncont *>(Kiv::Dataspace_noncont::create(&c, 0x4000, 7));
  auto *dst = Kiv::Dataspace_noncont::create(&c, 0x4000, 7);
  uintptr_t const m = Kiv::Pages::base_addr;
  uint32_t const counted = Kiv::Dataspace::F_counted;
  // can_share() goes by kind, flags and offsets and checks no bounds, so a dataspace of size 0
  // will do and has no pages to count.
  Kiv::Dataspace_static *boot = new (&c) Kiv::Dataspace_static(0, 0, ZV_FPAGE_RX | counted, 12);
  Kiv::Dataspace_static *boot2m = new (&c) Kiv::Dataspace_static(0, 0, ZV_FPAGE_RX | counted, 21);
  Kiv::Dataspace_static *writable = new (&c) Kiv::Dataspace_static(0, 0, ZV_FPAGE_RWX | counted, 12);
  Kiv::Dataspace_static *uncounted = new (&c) Kiv::Dataspace_static(m, 0x1000, ZV_FPAGE_RX, 12);
  auto *anon = new (&c) Kiv::Dataspace_anon(0x1000, ZV_FPAGE_RWX, 12);
  // Sharing needs equal offsets within the 4 KB page, also when the source has 2 MB pages: 0x1800
  // and 0x800 agree, 0x800 and 0x400 do not. A writable static source is refused, as later writes
  // to it would show in the copy.
  struct { char const *what; Kiv::Dataspace *src; uint32_t dst_off, src_off; bool share; } const cases[] = {
    {"page by page", src, 0, 0, true},
    {"page by page, other page", src, 0x1000, 0x3000, true},
    {"offsets apart", src, 0x800, 0x400, false},
    {"same offset in the page", src, 0x1800, 0x800, true},
    {"read-only boot module", boot, 0, 0, true},
    {"boot module in 2 MB pages", boot2m, 0x1000, 0x201000, true},
    {"writable static", writable, 0, 0, false},
    {"not counted", uncounted, 0, 0, false},
    {"anonymous", anon, 0, 0, false},
  };
  for (auto const &t : cases)
    EXPECT_EQ(dst->can_share(t.src, t.dst_off, t.src_off), t.share) << t.what;
  for (Kiv::Dataspace *d : std::initializer_list<Kiv::Dataspace *>{src, dst, boot, boot2m, writable, uncounted, anon})
    delete d;
}

TEST(Dataspace, LocalReferences)
{
  Fake_kernel k;
  Kiv::Q_alloc c(0);
  auto *d = Kiv::Dataspace_noncont::create(&c, 0x1000, 7);
  auto *ns = new (&c) Kiv::Name_space;
  uint32_t const a = uint32_t(reinterpret_cast<uintptr_t>(d));
  // The first word tells the kind: 0xfc & 0x3e is 0x3c and passes, 0x38 does not. The second is
  // the address with rights in its low bits, which are cut off, so 3 alone comes to null. An
  // object that is no dataspace gives null too.
  EXPECT_EQ(Kiv::Dataspace::from_local_ref(0x3c, a | 1), d);
  EXPECT_EQ(Kiv::Dataspace::from_local_ref(0xfc, a), d) << "only bits 1-5 tell the kind";
  EXPECT_EQ(Kiv::Dataspace::from_local_ref(0x38, a), nullptr) << "a mapped capability";
  EXPECT_EQ(Kiv::Dataspace::from_local_ref(0x3c, 3), nullptr);
  EXPECT_EQ(Kiv::Dataspace::from_local_ref(0x3c, uint32_t(reinterpret_cast<uintptr_t>(ns))), nullptr);

  // copy_in: the capability and the destination need W, the item must
  // be a dataspace.
  auto *src = Kiv::Dataspace_noncont::create(&c, 0x1000, 7);
  EXPECT_EQ(request(d, 0, {Zv::Ds::Op_copy_in, 0, 0, 0, 0, 0, 16, 0, 0x3c, label_of(src, 0)}, 1).label(),
            -ZV_EACCESS);
  EXPECT_EQ(request(d, 1, {Zv::Ds::Op_copy_in, 0, 0, 0, 0, 0, 16, 0, 0x3c,
                           uint32_t(reinterpret_cast<uintptr_t>(ns))}, 1).label(),
            -ZV_EINVAL);
  EXPECT_EQ(request(d, 1, {Zv::Ds::Op_copy_in, 0, 0, 0, 0, 0, 16, 0}).label(), -ZV_EINVAL);
  uintptr_t p;
  size_t n;
  ASSERT_EQ(src->address(8, Kiv::Dataspace::F_w, &p, &n), 0);
  memcpy(reinterpret_cast<void *>(p), "copied", 7);
  // 7 bytes take the closing zero along. The source's label has no W, since the copy only reads
  // from it.
  EXPECT_EQ(request(d, 1, {Zv::Ds::Op_copy_in, 0, 8, 0, 8, 0, 7, 0, 0x3c, label_of(src, 0)}, 1).label(), 0);
  ASSERT_EQ(d->address(8, Kiv::Dataspace::F_r, &p, &n), 0);
  EXPECT_STREQ(reinterpret_cast<char const *>(p), "copied");
  delete src;
  delete ns;
  delete d;
}

}
