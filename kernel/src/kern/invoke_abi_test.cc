// The decoding of an invocation's registers that user programs share with
// the kernel: capability selector, message tag, timeout words.

#include <gtest/gtest.h>

#include <zv/cap_selector.h>
#include <zv/ipc_timeout.h>
#include <zv/msg_tag.h>
#include <zv/utcb.h>

namespace {

using Zv::Ipc_timeout_word;
using Zv::Msg_tag;

// The index is the part above bit 12 and the operation the low four bits, so 0x00001000 with the
// send flag gives index 1 and operation 1. The self flag is separate from both.
TEST(Cap_selector_decode, Table)
{
  struct Case
  {
    uint32_t raw;
    uint32_t index;
    bool valid, self, reply;
    uint32_t op;
  };
  // Index 0x3ffff is the last valid one and 0x40000 the first invalid. Self does not follow from
  // the index: 0xfffff000 has an invalid index without being self, and the last row is self with
  // the valid index 0.
  Case const cases[] = {
    {0x3ffff000 | ZV_SYSF_CALL, 0x3ffff, true, false, false, 3},
    {0x40000000 | ZV_SYSF_CALL, 0x40000, false, false, false, 3},
    {0xfffff000, 0xfffff, false, false, false, 0},
    {0x00001000 | ZV_SYSF_SEND, 1, true, false, false, 1},
    {uint32_t(ZV_INVALID_CAP) | ZV_SYSF_WAIT, 0xfffff, false, true, false, 6},
    {uint32_t(ZV_INVALID_CAP) | ZV_SYSF_REPLY_AND_WAIT, 0xfffff, false, true, true, 15},
    // The index bits of a reply do not matter; bits 4-10 are ignored.
    {0x00005000 | ZV_SYSF_REPLY | 0x7f0, 5, true, false, true, 8},
    {ZV_INVALID_CAP_BIT, 0, true, true, false, 0},
  };
  for (Case const &c : cases)
    {
      Cap_selector const s(c.raw);
      EXPECT_EQ(s.index(), c.index) << std::hex << c.raw;
      EXPECT_EQ(s.index_valid(), c.valid) << std::hex << c.raw;
      EXPECT_EQ(s.is_self(), c.self) << std::hex << c.raw;
      EXPECT_EQ(s.is_reply(), c.reply) << std::hex << c.raw;
      EXPECT_EQ(s.op(), c.op) << std::hex << c.raw;
    }
}

// From the top: 16 bits of signed label, 4 of flags, 6 of items, 6 of words. In 0xfff40046 the
// label 0xfff4 is -12, and 0x46 is one item (0x40) plus 6 words.
TEST(Msg_tag_decode, Table)
{
  struct Case
  {
    uint32_t raw;
    unsigned words, items;
    uint32_t flags;
    long label;
  };
  Case const cases[] = {
    {0, 0, 0, 0, 0},
    {0xfff40006, 6, 0, 0, -12},
    {0xfff40046, 6, 1, 0, -12},
    {0x8000, 0, 0, Msg_tag::Error, 0},
    {0xfc19f03f, 63, 0, 0xf000, -999},
    {0x40000fff, 63, 63, 0, 0x4000},
    {0xffff0000, 0, 0, 0, -1},
    {0x7fff0000, 0, 0, 0, 0x7fff},
  };
  for (Case const &c : cases)
    {
      Msg_tag const t(c.raw);
      EXPECT_EQ(t.words(), c.words) << std::hex << c.raw;
      EXPECT_EQ(t.items(), c.items) << std::hex << c.raw;
      EXPECT_EQ(t.flags(), c.flags) << std::hex << c.raw;
      EXPECT_EQ(t.label(), c.label) << std::hex << c.raw;
      EXPECT_EQ(t.has_error(), bool(c.flags & Msg_tag::Error)) << std::hex << c.raw;
      // Encoding the decoded fields must give the same raw word, so no bit is lost either way.
      EXPECT_EQ(Msg_tag(c.label, c.words, c.items, c.flags).raw(), c.raw) << std::hex << c.raw;
    }
}

TEST(Ipc_timeout_decode, Table)
{
  Zv::Utcb u{};
  // Each buffer holds a value that tells its index, so a deadline shows which pair was read.
  // Buffers 10 and 11 then form a zero deadline.
  for (unsigned i = 0; i < Zv::Utcb::Max_buffers; ++i)
    u.buffers[i] = 0x100 + i;
  u.buffers[10] = 0;
  u.buffers[11] = 0;

  uint64_t const now = 1000000;
  struct Case
  {
    uint16_t raw;
    Ipc_timeout_word::Kind kind;
    uint64_t at;                       // for Relative and Absolute
  };
  // A relative word has a 10-bit mantissa below a 5-bit exponent: 0x0401 is 1 << 1, so now + 2. A
  // zero mantissa with a non-zero exponent means at once, but the all-zero word means never.
  Case const cases[] = {
    {0x0000, Ipc_timeout_word::Never, 0},
    {0x0400, Ipc_timeout_word::At_once, 0},
    {0x0800, Ipc_timeout_word::At_once, 0},
    {0x7c00, Ipc_timeout_word::At_once, 0},
    {0x0401, Ipc_timeout_word::Relative, now + 2},
    {0x0001, Ipc_timeout_word::Relative, now + 1},
    {0x03ff, Ipc_timeout_word::Relative, now + 1023},
    // The interval is computed in 64 bits.
    {0x7fff, Ipc_timeout_word::Relative, now + (uint64_t(1023) << 31)},
    // BRn low, BRn+1 high.
    {0x8000, Ipc_timeout_word::Absolute, 0x101ULL << 32 | 0x100},
    {0x8005, Ipc_timeout_word::Absolute, 0x106ULL << 32 | 0x105},
    {0x8038, Ipc_timeout_word::Absolute, 0x139ULL << 32 | 0x138},
    // Beyond 56 the deadline is read from BR56 and BR57.
    {0x8039, Ipc_timeout_word::Absolute, 0x139ULL << 32 | 0x138},
    {0x803f, Ipc_timeout_word::Absolute, 0x139ULL << 32 | 0x138},
    // Bits 6-14 of an absolute word are ignored.
    {0xffc5, Ipc_timeout_word::Absolute, 0x106ULL << 32 | 0x105},
    // A deadline of 0 expires at once.
    {0x800a, Ipc_timeout_word::At_once, 0},
  };
  for (Case const &c : cases)
    {
      // Compared only for the two kinds that yield a time.
      uint64_t at = 0;
      EXPECT_EQ(Ipc_timeout_word(c.raw).expiry(now, &u, &at), c.kind) << std::hex << c.raw;
      if (c.kind == Ipc_timeout_word::Relative || c.kind == Ipc_timeout_word::Absolute)
        {
          EXPECT_EQ(at, c.at) << std::hex << c.raw;
        }
    }
}

TEST(Ipc_timeout_decode, PairOfAnInvocation)
{
  // The send timeout is the upper half and the receive timeout the lower: 0x0400 expires at once,
  // 0x0401 is relative.
  uint32_t const pair = 0x04000401;
  EXPECT_EQ(Ipc_timeout_word::send(pair).raw(), 0x0400u);
  EXPECT_EQ(Ipc_timeout_word::receive(pair).raw(), 0x0401u);
  EXPECT_EQ(Ipc_timeout_word::pair(Ipc_timeout_word::zero(), Ipc_timeout_word::relative(1, 1)),
            pair);
  // The encoder keeps 57 as given (0x39); the limit to 56 applies when expiry reads the buffers.
  EXPECT_EQ(Ipc_timeout_word::absolute(57).raw(), 0x8039u);
}

}
