// DMA spaces against the fake kernel: the records of both mappers as
// tables, what goes into and out of the DMA task, sharing of task
// mappers, and the protocol's answers.

#include <algorithm>
#include <string.h>
#include <vector>

#include <zv/dma_space_protocol.h>
#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/protocols.h>

#include "dataspace_noncont.h"
#include "dataspace_static.h"
#include "dma_space.h"
#include "dma_task_mapper.h"
#include "runtime_error.h"
#include "test_env.h"

namespace {

using Zv::Msg_tag;

enum : uint32_t { W = ZV_CAP_FPAGE_W, Mb = 1 << 20 };

// The fake kernel: a comparison of two capabilities answers `same`.
struct Kernel : Unit::Fake_kernel
{
  long same = 0;

  Kernel()
  {
    Fake::handler = [this](Fake::Call const &c, Zv::Utcb *) {
      if (c.tag.label() == ZV_PROTO_TASK && c.mr[0] == 2 && c.tag.words() == 3)
        return Msg_tag(same, 0, 0, 0);
      return Msg_tag();
    };
  }

  // {MR1, MR2} of the task operations op on the task.
  static std::vector<std::pair<uint32_t, uint32_t>> task_ops(uint32_t task, uint32_t op)
  {
    std::vector<std::pair<uint32_t, uint32_t>> r;
    for (auto const &c : Fake::calls)
      if (c.tag.label() == ZV_PROTO_TASK && (c.sel & ~0xfffU) == task && c.mr[0] == op)
        r.push_back({c.mr[1], c.mr[2]});
    return r;
  }
};

Msg_tag request(Kiv::Dma_space *s, uint32_t rights, std::vector<uint32_t> const &w,
                unsigned items = 0)
{
  std::copy(w.begin(), w.end(), Fake::utcb.values);
  try
    {
      return s->dispatch(Msg_tag(ZV_PROTO_DMA_SPACE_USER, unsigned(w.size()) - 2 * items, items, 0),
                         uint32_t(reinterpret_cast<uintptr_t>(s)) | rights, &Fake::utcb);
    }
  catch (Zv::Runtime_error const &e)
    {
      return Msg_tag(e.err_no(), 0, 0, 0);
    }
}

// Map [offset, offset + size) of the dataspace through the space.
Msg_tag map(Kiv::Dma_space *s, Kiv::Dataspace *ds, uint32_t offset, uint32_t size,
            uint32_t ds_rights = W)
{
  return request(s, 0, {Zv::Dma::Op_map, 0, offset, 0, size, 0x11, 0x22, 0x3c,
                        uint32_t(reinterpret_cast<uintptr_t>(ds)) | ds_rights}, 1);
}

uint64_t device_address() { return Fake::utcb.values[2] | uint64_t(Fake::utcb.values[3]) << 32; }

long associate_task(Kiv::Dma_space *s)
{ return request(s, W, {Zv::Dma::Op_associate, 0, 0x38, 0x100000}, 1).label(); }

long unmap(Kiv::Dma_space *s, uint64_t dev)
{ return request(s, 0, {Zv::Dma::Op_unmap, 0, uint32_t(dev), uint32_t(dev >> 32), 1, 0, 0}).label(); }

std::vector<std::pair<uint32_t, uint32_t>> records(Kiv::Dma::Mapper const *m)
{
  std::vector<std::pair<uint32_t, uint32_t>> r;
  m->tree().for_each([&](Kiv::Dma_mapping const *x) { r.push_back({x->start, x->end}); });
  return r;
}

uint32_t fpage(uint32_t addr, unsigned order, unsigned rights)
{ return Zv_fpage::mem(addr, order, rights).raw(); }

TEST(DmaSpace, TaskMapperRecords)
{
  Kernel k;
  auto *ds = new Kiv::Dataspace_static(0x40000000, 0x10000, ZV_FPAGE_RW, 12);
  auto *s = new Kiv::Dma_space;
  ASSERT_EQ(associate_task(s), 0);
  auto *m = dynamic_cast<Kiv::Dma::Task_mapper *>(s->mapper());
  ASSERT_TRUE(m);
  uint32_t const task = m->task();
  // The DMA task moved from the receive slot into the mapper's own.
  EXPECT_EQ(Kernel::task_ops(ZV_BASE_TASK_CAP, 0),
            (std::vector<std::pair<uint32_t, uint32_t>>{{task | 0xea, 0x10003f}}));

  struct { uint32_t offset, size; uint32_t dev, mapped; uint32_t first, last; } const cases[] = {
    // From the page of the offset, at the window's first 2 MB boundary.
    {0x1800, 0x2000, 2 * Mb + 0x800, 0x2000, 2 * Mb, 2 * Mb + 0x27ff},
    {0, 0x1000, 4 * Mb, 0x1000, 4 * Mb, 4 * Mb + 0xfff},
    // Cut at the dataspace's end.
    {0x3000, 0x300000, 6 * Mb, 0xd000, 6 * Mb, 6 * Mb + 0xcfff},
    {0xfff, 1, 8 * Mb + 0xfff, 1, 8 * Mb, 8 * Mb + 0xfff},
  };
  for (auto const &c : cases)
    {
      Fake::calls.clear();
      Msg_tag const t = map(s, ds, c.offset, c.size);
      ASSERT_EQ(t.label(), 0) << c.offset;
      EXPECT_EQ(t.words(), 4U);
      EXPECT_EQ(Fake::utcb.values[0], c.mapped) << c.offset;
      EXPECT_EQ(device_address(), c.dev) << c.offset;
      // Page by page into the DMA task, each at its device address.
      auto const maps = Kernel::task_ops(task, 0);
      uint32_t a = c.first;
      for (auto const &p : maps)
        {
          EXPECT_EQ(p.first, a);
          EXPECT_EQ(p.second, fpage(0x40000000 + (c.offset & ~0xfffU) + (a - c.first), 12,
                                    ZV_FPAGE_RW));
          a += 0x1000;
        }
      EXPECT_EQ(a, (c.last | 0xfff) + 1) << c.offset << ": the whole mapping";
    }
  std::vector<std::pair<uint32_t, uint32_t>> want;
  for (auto const &c : cases)
    want.push_back({c.first, c.last});
  EXPECT_EQ(records(m), want);
  EXPECT_EQ(map(s, ds, 0x10000, 1).label(), -ZV_ERANGE);

  // An address inside a mapping unmaps all of it, in naturally aligned
  // blocks revoked from every space.
  Fake::calls.clear();
  EXPECT_EQ(unmap(s, 2 * Mb + 0x1234), 0);
  EXPECT_EQ(Kernel::task_ops(task, 1),
            (std::vector<std::pair<uint32_t, uint32_t>>{
              {0x80000000, fpage(2 * Mb, 13, ZV_FPAGE_RWX)},
              {0x80000000, fpage(2 * Mb + 0x2000, 12, ZV_FPAGE_RWX)}}));
  EXPECT_EQ(unmap(s, 2 * Mb + 0x1234), -ZV_ENOENT);
  EXPECT_EQ(unmap(s, 3 * Mb), -ZV_ENOENT);
  EXPECT_EQ(unmap(s, uint64_t(1) << 32 | 4 * Mb), -ZV_ENOENT);
  // The room is free again.
  ASSERT_EQ(map(s, ds, 0, 0x4000).label(), 0);
  EXPECT_EQ(device_address(), 2 * Mb);

  // The space goes: its mappings leave the DMA task, and the mapper with
  // its capability.
  Fake::calls.clear();
  delete s;
  // 4 MB: one page; 6 MB: 32, 16 and 4 KB; 8 MB: one page; 2 MB: 16 KB.
  EXPECT_EQ(Kernel::task_ops(task, 1).size(), 6U);
  EXPECT_EQ(Kernel::task_ops(ZV_BASE_TASK_CAP, 1),
            (std::vector<std::pair<uint32_t, uint32_t>>{{0x80000002, task | 0x37}}));
  EXPECT_TRUE(Kiv::Dma::Task_mapper::all().empty());
  delete ds;
}

// A map into the DMA task that fails leaves no record and takes back what
// it mapped.
TEST(DmaSpace, FailedTaskMapRollsBack)
{
  Kernel k;
  auto *ds = new Kiv::Dataspace_static(0x40000000, 0x4000, ZV_FPAGE_RW, 12);
  auto *s = new Kiv::Dma_space;
  ASSERT_EQ(associate_task(s), 0);
  uint32_t const task = dynamic_cast<Kiv::Dma::Task_mapper *>(s->mapper())->task();
  unsigned n = 0;
  Fake::handler = [&](Fake::Call const &c, Zv::Utcb *) {
    return c.tag.label() == ZV_PROTO_TASK && c.mr[0] == 0 && ++n == 2 ? Msg_tag(-ZV_ENOMEM, 0, 0, 0)
                                                                       : Msg_tag();
  };
  Fake::calls.clear();
  // Three pages: the second one fails.
  EXPECT_EQ(map(s, ds, 0x1000, 0x3000).label(), -ZV_ENOMEM);
  EXPECT_EQ(Kernel::task_ops(task, 0).size(), 2U);
  EXPECT_TRUE(s->mapper()->tree().empty());
  EXPECT_EQ(Kernel::task_ops(task, 1), (std::vector<std::pair<uint32_t, uint32_t>>{
    {0x80000000, fpage(2 * Mb, 13, ZV_FPAGE_RWX)},
    {0x80000000, fpage(2 * Mb + 0x2000, 12, ZV_FPAGE_RWX)}}));
  delete s;
  delete ds;
}

TEST(DmaSpace, PhysMapperRecords)
{
  Kernel k;
  // Video memory seen at 0x80000000, physically at 0x4fc00000.
  auto *video = new Kiv::Dataspace_static(0x80000000, 0x4fc00000, 4 * Mb, 0x16, 12);
  auto *pages = Kiv::Dataspace_noncont::create(&Kiv::kiv_alloc(), 0x4000, ZV_FPAGE_RWX);
  auto *s = new Kiv::Dma_space;
  ASSERT_EQ(request(s, W, {Zv::Dma::Op_associate, Zv::Dma::Phys_space}).label(), 0);
  ASSERT_TRUE(s->mapper());

  struct { Kiv::Dataspace *ds; uint32_t offset, size; long result; uint32_t dev, mapped; } const cases[] = {
    {video, 0x1000, 0x2000, 0, 0x4fc01000, 0x2000},
    {video, 0x1000, 0x2000, -ZV_EEXIST, 0, 0},             // mapped already
    {video, 0x2fff, 2, -ZV_EEXIST, 0, 0},                  // overlapping
    {video, 0x3000, 0x10, 0, 0x4fc03000, 0x10},
    {video, 0x3ff800, 0x10000, 0, 0x4ffff800, 0x800},
    {video, 4 * Mb, 1, -ZV_ERANGE, 0, 0},
    {video, 0x5000, 0, -ZV_EINVAL, 0, 0},                  // no byte
    {pages, 0, 0x1000, -ZV_EINVAL, 0, 0},                  // no physical address
  };
  for (auto const &c : cases)
    {
      Msg_tag const t = map(s, c.ds, c.offset, c.size);
      ASSERT_EQ(t.label(), c.result) << std::hex << c.offset;
      if (c.result)
        continue;
      EXPECT_EQ(device_address(), c.dev) << std::hex << c.offset;
      EXPECT_EQ(Fake::utcb.values[0], c.mapped) << std::hex << c.offset;
    }
  EXPECT_EQ(records(s->mapper()), (std::vector<std::pair<uint32_t, uint32_t>>{
    {0x4fc01000, 0x4fc02fff}, {0x4fc03000, 0x4fc0300f}, {0x4ffff800, 0x4fffffff}}));

  Fake::calls.clear();
  EXPECT_EQ(unmap(s, 0x4fc02000), 0);
  EXPECT_TRUE(Fake::calls.empty()) << "physical mappings need no revocation";
  EXPECT_EQ(map(s, video, 0x1000, 0x2000).label(), 0);
  delete s;
  delete pages;
  delete video;
}

TEST(DmaSpace, Errors)
{
  Kernel k;
  auto *ds = new Kiv::Dataspace_static(0x40000000, 0x4000, ZV_FPAGE_RW, 12);
  auto *s = new Kiv::Dma_space;
  uint32_t const dsw = uint32_t(reinterpret_cast<uintptr_t>(ds));
  struct { char const *what; uint32_t rights; std::vector<uint32_t> w; unsigned items; long result; }
  const cases[] = {
    {"empty", W, {}, 0, -ZV_EMSGTOOSHORT},
    {"map unassociated", W, {0, 0, 0, 0, 0x1000, 0, 0, 0x3c, dsw | 1}, 1, -ZV_EINVAL},
    {"unmap unassociated", W, {1, 0, 0, 0, 0, 0, 0}, 0, -ZV_EINVAL},
    {"disassociate unassociated", W, {3}, 0, -ZV_ENOENT},
    {"associate without W", 0, {2, 2}, 0, -ZV_EPERM},
    {"disassociate without W", 0, {3}, 0, -ZV_EPERM},
    {"associate short", W, {2}, 0, -ZV_EMSGTOOSHORT},
    {"associate without task", W, {2, 0}, 0, -ZV_EINVAL},
    {"associate with a local id", W, {2, 0, 0x3c, 0x1000}, 1, -ZV_EINVAL},
    {"associate physical", W, {2, 2}, 0, 0},
    {"map short", W, {0, 0, 0, 0, 0x1000, 0}, 0, -ZV_EMSGTOOSHORT},
    {"map without dataspace", W, {0, 0, 0, 0, 0x1000, 0, 0}, 0, -ZV_EINVAL},
    {"map a received capability", W, {0, 0, 0, 0, 0x1000, 0, 0, 0x38, dsw}, 1, -ZV_EINVAL},
    {"map a dataspace without W", W, {0, 0, 0, 0, 0x1000, 0, 0, 0x3c, dsw}, 1, -ZV_EPERM},
    {"map beyond 4 GB", W, {0, 0, 0, 1, 0x1000, 0, 0, 0x3c, dsw | 1}, 1, -ZV_ERANGE},
    {"other operation", W, {4}, 0, -ZV_ENOSYS},
    {"disassociate", 0 | W, {3}, 0, 0},
  };
  for (auto const &c : cases)
    EXPECT_EQ(request(s, c.rights, c.w, c.items).label(), c.result) << c.what;

  Fake::utcb.values[0] = 1;
  Fake::utcb.values[1] = 0;
  ASSERT_EQ(s->dispatch(Msg_tag(ZV_PROTO_META, 2, 0, 0), 0, &Fake::utcb).label(), 0);
  EXPECT_EQ(Fake::utcb.values[0], uint32_t(ZV_PROTO_DMA_SPACE_USER));
  EXPECT_STREQ(reinterpret_cast<char const *>(&Fake::utcb.values[2]), "N4Orvu9Dma_spaceE");
  EXPECT_EQ(s->dispatch(Msg_tag(ZV_PROTO_DATASPACE, 1, 0, 0), 0, &Fake::utcb).label(),
            -ZV_EBADPROTO);
  delete s;
  delete ds;
}

// Spaces associated with one DMA task share its mapper, which goes with
// the last of them.
TEST(DmaSpace, SharedTaskMapper)
{
  Kernel k;
  auto *a = new Kiv::Dma_space, *b = new Kiv::Dma_space;
  ASSERT_EQ(associate_task(a), 0);
  k.same = 1;
  Fake::calls.clear();
  ASSERT_EQ(associate_task(b), 0);
  EXPECT_EQ(a->mapper(), b->mapper());
  EXPECT_TRUE(Kernel::task_ops(ZV_BASE_TASK_CAP, 0).empty()) << "no second capability";
  uint32_t const task = dynamic_cast<Kiv::Dma::Task_mapper *>(a->mapper())->task();

  Fake::calls.clear();
  EXPECT_EQ(request(a, W, {Zv::Dma::Op_disassociate}).label(), 0);
  EXPECT_TRUE(Fake::calls.empty());
  EXPECT_FALSE(Kiv::Dma::Task_mapper::all().empty());
  EXPECT_EQ(request(b, W, {Zv::Dma::Op_disassociate}).label(), 0);
  EXPECT_EQ(Kernel::task_ops(ZV_BASE_TASK_CAP, 1),
            (std::vector<std::pair<uint32_t, uint32_t>>{{0x80000002, task | 0x37}}));
  EXPECT_TRUE(Kiv::Dma::Task_mapper::all().empty());

  // A new association with another task dissolves the old one.
  k.same = 0;
  ASSERT_EQ(associate_task(a), 0);
  ASSERT_EQ(request(a, W, {Zv::Dma::Op_associate, Zv::Dma::Phys_space}).label(), 0);
  EXPECT_TRUE(Kiv::Dma::Task_mapper::all().empty());
  delete a;
  delete b;
}

}
