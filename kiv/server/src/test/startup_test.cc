// Start-up's pieces: the root-pager client, the RAM range, the heap's
// morecore and the fatal report.

#include <zv/ipc_error.h>
#include <zv/protocols.h>

#include "fatal.h"
#include "find_memory.h"
#include "morecore.h"
#include "runtime_error.h"
#include "tessel0_client.h"
#include "test_env.h"

namespace {

using Zv::Msg_tag;

// The pieces a map request is sent in: {MR1, BR1}; the fake answers
// with one item, or with the error word given for a piece's first try.
std::vector<std::pair<uint32_t, uint32_t>> pieces(uint32_t phys, uint32_t virt, uint32_t size,
                                                  long *result, uint32_t fail_error = 0)
{
  Fake::reset();
  std::vector<std::pair<uint32_t, uint32_t>> p;
  // The handler refers to this call's locals, so the reset before the return is needed: a later
  // call would write to a vector that is gone.
  Fake::handler = [&](Fake::Call const &c, Zv::Utcb *u) {
    EXPECT_EQ(c.tag.label(), ZV_PROTO_TESSEL);
    EXPECT_EQ(c.mr[0], 0xffffff60U);
    p.push_back({c.mr[1], u->buffers[1]});
    // The piece is recorded before this check, so size 2 means the second piece's first try. A
    // repeat makes it 3 and succeeds.
    if (fail_error && p.size() == 2)
      {
        u->error = fail_error;
        return Msg_tag(Msg_tag::Error);
      }
    return Msg_tag(0, 0, 1, 0);
  };
  *result = Kiv::tessel0_map_ram(0x4000, phys, virt, size);
  Fake::reset();
  return p;
}

// 2 MB pieces need both addresses aligned to 2 MB. One page off on either side means 4 KB pieces
// throughout, 4 MB / 4 KB = 1024 of them.
TEST(Tessel0Client, PiecesOfMapRequests)
{
  long r;
  auto p = pieces(0x40000000, 0x80000000, 4 << 20, &r);
  EXPECT_EQ(r, 0);
  ASSERT_EQ(p.size(), 2U);
  // A piece is its address with log2 of its size from bit 6 up, here 21 for 2 MB. Both addresses
  // advance by 0x200000.
  EXPECT_EQ(p[1], std::make_pair(0x40200000U | 21 << 6 | 0x17, 0x80200000U | 21 << 6 | 0x17));

  EXPECT_EQ(pieces(0x40001000, 0x80000000, 4 << 20, &r).size(), 1024U);
  EXPECT_EQ(pieces(0x40000000, 0x80001000, 4 << 20, &r).size(), 1024U);
  // Nothing to map is success without a message. A start or size that is no multiple of 4 KB gives
  // -1 before the first piece is sent, so nothing is left half mapped.
  EXPECT_EQ(pieces(0x40000000, 0x80000000, 0, &r).size(), 0U);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(pieces(0x40000800, 0x80000000, 0x1000, &r).size(), 0U);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(pieces(0x40000000, 0x80000000, 0x1800, &r).size(), 0U);
  EXPECT_EQ(r, -1);
}

// A request cancelled while sending did not reach the pager and can be sent again. After an error
// in the receive phase this is not known, so the call gives up with -2.
TEST(Tessel0Client, SendPhaseCancelRepeatsThePiece)
{
  long r;
  auto p = pieces(0x40000000, 0x40000000, 0x3000, &r, Zv::Ipc_error::Snd_canceled);
  EXPECT_EQ(r, 0);
  // Three pages, the second one sent twice.
  ASSERT_EQ(p.size(), 4U);
  EXPECT_EQ(p[1], p[2]);
  EXPECT_EQ(p[3].first, 0x40002000U | 12 << 6 | 0x17);
  // The comma operator makes sure the call has set r before r is read.
  EXPECT_EQ((pieces(0x40000000, 0x40000000, 0x3000, &r, Zv::Ipc_error::Rcv_timeout), r), -2);
}

TEST(Tessel0Client, AnyPageAndKip)
{
  Fake::reset();
  Fake::handler = [](Fake::Call const &c, Zv::Utcb *u) {
    // One handler serves both requests and tells them apart by the first word.
    if (c.mr[0] == 0xffffff90)
      {
        EXPECT_EQ(c.mr[1], 20U << 6 | 0x10);
        EXPECT_EQ(u->buffers[1], 63U << 6 | 0x17);
        // The low bits of the answer are flags and must not reach the caller: 0x40100038 becomes
        // 0x40100000.
        u->values[0] = 0x40100000 | 0x38;
        return Msg_tag(0, 0, 1, 0);
      }
    EXPECT_EQ(u->buffers[1], 0x0fc0U | 0x15);
    u->values[0] = 0x40002000 | 0x38;
    return Msg_tag(0, 0, 1, 0);
  };
  uint32_t a = 0;
  EXPECT_EQ(Kiv::tessel0_map_anypage(0x4000, 0, 63, &a, 20), 0);
  EXPECT_EQ(a, 0x40100000U);
  EXPECT_EQ(Kiv::tessel0_map_kip(0x4000, 0, 63), 0x40002000U);
  // The physical address is the root pager's, wherever the window lies.
  Fake::handler = [](Fake::Call const &, Zv::Utcb *u) {
    // With a window of 1 MB (order 20) the base 0x80012345 is rounded down to 0x80000000.
    EXPECT_EQ(u->buffers[1], 0x80000000U | 20 << 6 | 0x15);
    u->values[0] = 0x40002000 | 0x38;
    return Msg_tag(0, 0, 1, 0);
  };
  uint32_t phys = 0;
  // The result is the window's base plus the page's offset within 1 MB: 0x40002000 gives 0x2000,
  // so 0x80002000. The pager's own address comes back through phys.
  EXPECT_EQ(Kiv::tessel0_map_kip(0x4000, 0x80012345, 20, &phys), 0x80002000U);
  EXPECT_EQ(phys, 0x40002000U);
  Fake::handler = [](Fake::Call const &, Zv::Utcb *) { return Msg_tag(-12, 0, 0, 0); };
  // The pager's -12 is not passed on: one call turns it into -3, the other into address 0.
  EXPECT_EQ(Kiv::tessel0_map_anypage(0x4000, 0, 63, &a, 20), -3);
  EXPECT_EQ(Kiv::tessel0_map_kip(0x4000, 0, 63), 0U);
  Fake::reset();
}

// A block that ends at 4 GB gives the range an end of 2^32, not 0.
TEST(FindMemory, RamRangeInSixtyFourBits)
{
  Kiv::Ram_range r;
  r.widen(0xc0000000, uint64_t(1) << 32);
  // The second block starts lower and ends lower, so it moves min and must leave max alone.
  r.widen(0x40000000, 0x50000000);
  EXPECT_EQ(r.min, 0x40000000U);
  EXPECT_EQ(r.max, uint64_t(1) << 32);
  EXPECT_EQ((r.max - r.min) >> 12, 0xc0000U);
  // A Bootloader descriptor up to the last byte rounds out to 2^32 too.
  Kiv::Ram_range d;
  d.widen(Zv::Kip::Mem_desc(0xfffff000, 0xffffffff, Zv::Kip::Mem_desc::Bootloader));
  EXPECT_EQ(d.max, uint64_t(1) << 32);
  EXPECT_EQ(d.min, 0xfffff000U);
}

TEST(FindMemory, MorecoreGrowsByWholePages)
{
  Unit::seed_page_alloc();
  // The break is null until the heap first grows, so this holds only if nothing in the process has
  // called morecore() with a positive size before.
  EXPECT_EQ(Kiv::morecore(0), nullptr);
  char *b = static_cast<char *>(Kiv::morecore(1));
  ASSERT_NE(b, reinterpret_cast<char *>(-1));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 4096, 0U);
  // One byte took a whole page, so the break is now 4096 further. A negative amount does not
  // shrink the heap.
  EXPECT_EQ(Kiv::morecore(0), b + 4096);
  EXPECT_EQ(Kiv::morecore(-5), b + 4096);
  // 1 GB is more than the 16 MB seeded, and failure is reported as -1, since null is a valid
  // answer here.
  EXPECT_EQ(Kiv::morecore(ptrdiff_t(1) << 30), reinterpret_cast<void *>(-1));
}

TEST(Fatal, ExhaustedMemoryEndsWithAFailureCode)
{
  Kiv::debug_mask = 3;
  // Standard error is captured around output_of(), which captures standard output, so the two
  // texts can be checked apart.
  testing::internal::CaptureStderr();
  std::string const out = Unit::output_of([] {
    EXPECT_EQ(Kiv::fatal_exception(Zv::Out_of_memory()), 1);
    EXPECT_EQ(Kiv::fatal_exception(Zv::Element_not_found("rom/orvu")), 127);
  });
  std::string const err = testing::internal::GetCapturedStderr();
  // The extra line on standard output belongs to exhausted memory alone; the other exception
  // appears only in the report on standard error.
  EXPECT_EQ(out, "KIV: FATAL: Memory exhausted and not handled\n");
  EXPECT_EQ(err, "FATAL exception in KIV:\nException: Insufficient memory: : backtrace ...\n"
                 "... terminated\n"
                 "FATAL exception in KIV:\nException: No such object found: rom/orvu: backtrace ...\n"
                 "... terminated\n");
}

}
