#include "mem_op.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zv/error_codes.h>

#include "entry_frame.h"
#include "ipc_env.h"
#include "kernel_fakes.h"
#include "kip.h"
#include "mem_space.h"
#include "mem_unit.h"

namespace {

// A space that maps a few chunks: {virtual page -> (physical, order)}.
struct Fake_space : Mem_space
{
  Fake_space() : Mem_space(nullptr) {}
  bool v_lookup(Vpage virt, Phys_addr *phys, unsigned *order, Attr *attr) override
  {
    Address va = virt << 12;
    for (auto const &[base, m] : maps)
      if (va >= base && va - base < (Address(1) << m.second))
        {
          *phys = m.first;
          *order = m.second;
          *attr = Attr{Page_attr::Rw | Page_attr::U, Page_attr::Cached, 0};
          return true;
        }
    *order = 12;
    return false;
  }
  std::map<Address, std::pair<Address, unsigned>> maps;
};

struct Op { std::string what; Address start; size_t size; };
std::vector<Op> data_ops()
{
  std::vector<Op> v;
  for (auto const &o : Mem_unit::ops)
    if (o.what != "icache_inv_all")
      v.push_back({o.what, o.start, o.size});
  return v;
}

bool operator==(Op const &a, Op const &b)
{ return a.what == b.what && a.start == b.start && a.size == b.size; }

// RAM from 0x40000000 to 0x4fffffff; the rest is devices.
void set_ram()
{
  Kip *k = fake_kip();
  for (Kip::Mem_desc *d = k->mem_desc_begin(); d != k->mem_desc_end(); ++d)
    *d = Kip::Mem_desc();
  *k->mem_desc_begin() = Kip::Mem_desc(0x40000000, 0x4fffffff, Kip::Mem_desc::Conventional);
}

struct Cache_maint : ::testing::Test
{
  void SetUp() override
  {
    set_ram();
    space.maps[0x10000] = {0x48000000, 12};
    space.maps[0x200000] = {0x4a000000, 21};
    Mem_unit::ops.clear();
  }
  Fake_space space;
};

TEST_F(Cache_maint, OnlyMappedPartsOfTheRangeAreTouched)
{
  Mem_op::cache_maint(&space, Mem_op::Clean_data, 0xf800, 0x10400);
  EXPECT_EQ(data_ops(), (std::vector<Op>{{"clean", 0x48000000, 0x400}}));

  Mem_unit::ops.clear();
  Mem_op::cache_maint(&space, Mem_op::Flush_data, 0x3ff000, 0x401000);   // end of a 2 MB block
  EXPECT_EQ(data_ops(), (std::vector<Op>{{"flush", 0x4a1ff000, 0x1000}}));
}

TEST_F(Cache_maint, CoherentUsesLinesForSmallChunksOnly)
{
  Mem_op::cache_maint(&space, Mem_op::Coherent, 0x10000, 0x11000);
  EXPECT_EQ(data_ops(), (std::vector<Op>{{"clean", 0x48000000, 0x1000},
                                        {"inv_icache", 0x48000000, 0x1000}}));
  Mem_unit::ops.clear();
  Mem_op::cache_maint(&space, Mem_op::Coherent, 0x200000, 0x204000);
  EXPECT_EQ(data_ops(), (std::vector<Op>{{"clean", 0x4a000000, 0x4000}}));
}

// The kernel reaches RAM only: device memory and what lies behind the end
// of RAM are refused, whatever the caller's rights.
TEST_F(Cache_maint, FramesThatAreNotRamAreRefused)
{
  space.maps[0x30000] = {0x09000000, 12};        // the UART
  space.maps[0x40000] = {0x4ffff000, 12};        // the last page of RAM
  space.maps[0x41000] = {0x50000000, 12};        // the first page behind it
  for (Mword op : {Mem_op::Clean_data, Mem_op::Flush_data, Mem_op::Coherent})
    {
      Mem_unit::ops.clear();
      Mem_op::cache_maint(&space, op, 0x30000, 0x42000);
      std::vector<Op> const ops = data_ops();
      ASSERT_FALSE(ops.empty()) << op;
      for (Op const &o : ops)
        EXPECT_EQ(o.start, 0x4ffff000u) << op << " " << o.what;
    }
}

// A data abort of the kernel inside the operation (played by the fake at
// the first cache operation) ends it: the thread gets -ZV_EFAULT in r0
// and is no longer inside a memory operation; outside one, the trap code
// is told that the abort is the kernel's own.
struct User_cache_maint : Ipc_env::Test {};

TEST_F(User_cache_maint, KernelAbortEndsTheOperationWithAnError)
{
  set_ram();
  Thread *t = thread(ta);
  ASSERT_EQ(ta->v_insert(0x48000000, 0x10, 12, {Page_attr::Rw | Page_attr::U, Page_attr::Cached, 0}),
            Mem_space::Insert_done);
  Kernel_entry_frame *f = t->regs();
  struct Abort {};
  Mem_unit::ops.clear();
  Mem_unit::on_op = [&](Mem_unit::Op const &) {
    EXPECT_TRUE(t->in_mem_op());
    EXPECT_TRUE(Mem_op::end_on_fault(t, f));
    throw Abort{};
  };
  f->r[0] = Mem_op::Clean_data;
  EXPECT_THROW(Mem_op::user_cache_maint(t, Mem_op::Clean_data, 0x10000, 0x11000), Abort);
  Mem_unit::on_op = nullptr;
  EXPECT_EQ(f->r[0], Mword(-ZV_EFAULT));
  EXPECT_FALSE(t->in_mem_op());
  EXPECT_FALSE(Mem_op::end_on_fault(t, f));

  // Done: 0, and the mark is gone.
  EXPECT_EQ(Mem_op::user_cache_maint(t, Mem_op::Clean_data, 0x10000, 0x11000), 0u);
  EXPECT_FALSE(t->in_mem_op());
  EXPECT_EQ(data_ops().back().what, "clean");
}

TEST_F(Cache_maint, EmptyRangesWholeCacheAndUnknownOperations)
{
  Mem_op::cache_maint(&space, Mem_op::Clean_data, 0x11000, 0x10000);   // start above end
  Mem_op::cache_maint(&space, Mem_op::Clean_data, 0x10000, 0x10000);   // empty
  Mem_op::cache_maint(&space, 6, 0x10000, 0x11000);                    // unknown
  EXPECT_TRUE(Mem_unit::ops.empty());
  Mem_op::cache_maint(&space, Mem_op::Flush_all, 0x0, 0x1);
  EXPECT_EQ(data_ops(), (std::vector<Op>{{"clean_inv_setway", 0, 0}}));
}

}
