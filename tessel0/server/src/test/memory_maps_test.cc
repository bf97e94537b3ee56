/*
 * Builds the RAM and I/O maps from lists of memory descriptors placed in a kernel info page and
 * compares the resulting ranges. Conventional memory becomes free RAM first, then the other
 * descriptors take pieces out of it or give them to the root task, while the I/O map receives
 * addresses that are not RAM. Further tests cover rounding to pages, a kernel with another
 * identification, and a reservation that fails and stops the server.
 */
#include <gtest/gtest.h>

#include "kip_builder.h"
#include "memory_maps.h"
#include "test_env.h"

namespace {

typedef Mem_map::Range R;
typedef Zv::Kip::Mem_desc D;

// 256 MB of RAM with the kernel, the root pager, the device tree, the root
// task's memory and a frame buffer, as the boot loader describes them.
std::vector<D> const board = {
  D(0x40000000, 0x4fffffff, D::Conventional),
  D(0x40000000, 0x40000fff, D::Bootloader, 0),      // device tree
  D(0x40001000, 0x400fffff, D::Reserved),           // kernel
  D(0x40200000, 0x4020f7ff, D::Dedicated),          // root pager, last 1 KB granule
  D(0x40500000, 0x4050ffff, D::Bootloader, 7),      // root task
  D(0x4f000000, 0x4f7fffff, D::Shared),             // frame buffer
  D(0x08000000, 0x08ffffff, D::Arch),
  D(0x60000000, 0x6fffffff, D::Conventional, 0, true),   // virtual: skipped
};

struct Kip_maps : ::testing::Test
{
  Maps_env env;
  Memory_maps maps{&env.ram, &env.iomem};
};

TEST_F(Kip_maps, BuiltFromTheDescriptors)
{
  Kip_builder k(board);
  ASSERT_TRUE(fill_memory_maps(&env.ipc, maps, k.addr()));
  // The root pager ends at 0x4020f7ff, in the middle of a page. The whole page is withheld, so
  // free memory resumes at 0x40210000.
  EXPECT_EQ(ranges(env.ram), (std::vector<R>{
    R{0x40000000 | 4, 0x40000fff, 0},
    R{0x40100000, 0x401fffff, 7},
    R{0x40210000, 0x404fffff, 7},
    R{0x40500000 | 4, 0x4050ffff, 7},
    R{0x40510000, 0x4effffff, 7},
    R{0x4f800000, 0x4fffffff, 7},
  }));
  // The frame buffer lies inside RAM and moves to this map. The Arch range adds no entry of its
  // own, as it is already within 0-0x3fffffff.
  EXPECT_EQ(ranges(env.iomem), (std::vector<R>{
    R{0, 0x3fffffff, 6},
    R{0x4f000000, 0x4f7fffff, 6},
    R{0x50000000, 0xffffffff, 6},
  }));
  EXPECT_TRUE(env.ipc.calls.empty());

  env.out.take();
  dump_memory_maps(maps);
  EXPECT_EQ(env.out.take(),
            "TESSEL0: Dump of all resource maps\n"
            "RAM:------------------------\n"
            "[4:---:40000000;40000fff]\n[0:RWX:40100000;401fffff]\n[0:RWX:40210000;404fffff]\n"
            "[4:RWX:40500000;4050ffff]\n[0:RWX:40510000;4effffff]\n[0:RWX:4f800000;4fffffff]\n"
            "IOMEM:----------------------\n"
            "[0:RW-:0;3fffffff]\n[0:RW-:4f000000;4f7fffff]\n[0:RW-:50000000;ffffffff]\n");
}

TEST_F(Kip_maps, RamIsRoundedInwardReservationsOutward)
{
  // RAM that starts at 0x40000400 is usable from 0x40001000. The reservation of 1 KB at 0x40800400
  // costs its full page, 0x40800000-0x40800fff, so a partly used page is never handed out.
  Kip_builder k({D(0x40000400, 0x40ffffff, D::Conventional),
                 D(0x40800400, 0x408007ff, D::Reserved)});
  ASSERT_TRUE(fill_memory_maps(&env.ipc, maps, k.addr()));
  EXPECT_EQ(ranges(env.ram), (std::vector<R>{R{0x40001000, 0x407fffff, 7},
                                             R{0x40801000, 0x40ffffff, 7}}));
}

TEST_F(Kip_maps, AnotherKernelEntersTheDebuggerAndGoesOn)
{
  Kip_builder k(board, 0x86034444);
  // Known values in two registers that the debugger call overwrites, to see that they are put back
  // afterwards.
  env.ipc.u.values[0] = 0x1234;
  env.ipc.u.values[3] = 0x5678;
  ASSERT_TRUE(fill_memory_maps(&env.ipc, maps, k.addr()));
  EXPECT_EQ(env.out.text().find("TESSEL0: is designed to run on ZELKOR only\n"), 0u);
  auto const calls = env.ipc.calls_to(0xa003);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tag.raw(), Zv::Msg_tag(-23, 4, 0, 0).raw());
  EXPECT_EQ(calls[0].utcb.values[0], 0u);
  EXPECT_EQ(calls[0].utcb.values[1], 5u);
  // The length in the word before counts 5 characters without a terminator, so the string is built
  // from pointer and length. Two words of text and the two before them make the 4 in the tag.
  EXPECT_EQ(std::string(reinterpret_cast<char const *>(&calls[0].utcb.values[2]), 5), "FATAL");
  EXPECT_EQ(env.ipc.u.values[0], 0x1234u);             // the registers are kept
  EXPECT_EQ(env.ipc.u.values[3], 0x5678u);
  EXPECT_FALSE(ranges(env.ram).empty());
}

TEST_F(Kip_maps, AFailedReservationStopsForGood)
{
  // The kernel's range over memory that already belongs to the root task.
  Kip_builder k({D(0x40000000, 0x4fffffff, D::Conventional),
                 D(0x40500000, 0x4050ffff, D::Bootloader, 7),
                 D(0x4050f000, 0x40510fff, D::Reserved)});
  // fill_memory_maps() returns a result, but this caller does not come back after a failure; the
  // fake ends the endless wait with Stop.
  EXPECT_THROW(init_memory_maps_from_kip(&env.ipc, maps, k.addr()), Fake_ipc::Stop);
  std::string const out = env.out.text();
  EXPECT_EQ(out.substr(0, out.find("TESSEL0: Dump")),
            "TESSEL0: Could not reserve memory\n[2:RWX:4050f000;40510fff]\n");
  EXPECT_NE(out.find("IOMEM:"), std::string::npos);
  // 27 is the length of the expected last line, newline included.
  EXPECT_EQ(out.substr(out.size() - 27), "FATAL: Tessel0 terminated!\n");
  // Blocked for ever: a receive from the invalid capability.
  EXPECT_EQ(env.ipc.calls.back().selector, 0xfffff802u);
}

}
