#include "mem_op.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

struct Cache_maint : ::testing::Test
{
  void SetUp() override
  {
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
