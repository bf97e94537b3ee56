#include "vmid_alloc.h"

#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "proc.h"

namespace {

using V = Vmid_alloc;

// Sixteen simulated CPUs: their words and their guest-TLB flushes. The
// flush hook learns the calling CPU from the test.
struct Cpus
{
  static inline V::Cpu_words words[16];
  static inline unsigned flushes[16];
  static inline unsigned running;

  static V::Cpu_words &of(unsigned cpu) { return words[cpu]; }
  static void flush() { ++flushes[running]; }

  static void reset()
  {
    for (unsigned i = 0; i < 16; ++i)
      {
        words[i] = V::Cpu_words();
        flushes[i] = 0;
      }
  }
};

struct Vmids : ::testing::Test
{
  Mword online = 0x7;                      // CPUs 0-2; CPU 3 is off

  void SetUp() override
  {
    Cpus::reset();
    Proc::fake.psr = Proc::Psr_if;
  }

  Unsigned8 run(V &a, Unsigned64 &space, unsigned cpu)
  {
    Cpus::running = cpu;
    Unsigned8 v = a.activate(&space, cpu, online);
    EXPECT_EQ(Cpus::words[cpu].active, space);
    EXPECT_EQ(V::vmid(space), v);
    EXPECT_EQ(Proc::fake.psr, Proc::Psr_if);   // interrupt state restored
    return v;
  }

  // Fresh spaces on cpu until a roll-over; answers their words.
  std::vector<Unsigned64> exhaust(V &a, unsigned cpu)
  {
    std::vector<Unsigned64> got;
    Unsigned64 const gen = a.generation();
    while (a.generation() == gen)
      {
        Unsigned64 s = V::None;
        run(a, s, cpu);
        got.push_back(s);
        if (got.size() > 300)
          break;
      }
    return got;
  }
};

TEST_F(Vmids, FirstSwitchAssignsAndTheFastPathKeeps)
{
  V a(Cpus::of, Cpus::flush);
  EXPECT_EQ(a.generation(), 0x100u);
  Unsigned64 x = V::None, y = V::None;
  EXPECT_EQ(run(a, x, 0), 0);
  EXPECT_EQ(x, 0x100u);
  EXPECT_EQ(run(a, y, 1), 1);
  EXPECT_EQ(y, 0x101u);
  EXPECT_EQ(run(a, x, 1), 0);
  EXPECT_EQ(run(a, y, 0), 1);
  EXPECT_EQ(x, 0x100u);
  EXPECT_EQ(y, 0x101u);
  EXPECT_EQ(a.flush_pending(), 0u);
  for (unsigned f : Cpus::flushes)
    EXPECT_EQ(f, 0u);
}

TEST_F(Vmids, RollOverKeepsWhatCpusRun)
{
  V a(Cpus::of, Cpus::flush);
  std::vector<Unsigned64> s(256, V::None);
  for (unsigned i = 0; i < 256; ++i)
    EXPECT_EQ(run(a, s[i], 0), i);
  run(a, s[7], 1);
  run(a, s[9], 2);
  Cpus::words[3].active = 0x133;           // offline: not looked at

  // The 257th space: CPU 0 runs s[255], CPU 1 s[7], CPU 2 s[9].
  Unsigned64 n = V::None;
  EXPECT_EQ(run(a, n, 0), 0);
  EXPECT_EQ(a.generation(), 0x200u);
  EXPECT_EQ(n, 0x200u);
  EXPECT_EQ(Cpus::flushes[0], 1u);
  EXPECT_EQ(a.flush_pending(), 0x6u);
  EXPECT_EQ(Cpus::words[1].active, V::None);
  EXPECT_EQ(Cpus::words[1].reserved, 0x107u);
  EXPECT_EQ(Cpus::words[0].reserved, 0x1ffu);
  EXPECT_EQ(Cpus::words[3].active, 0x133u);
  EXPECT_EQ(Cpus::words[3].reserved, V::None);

  // Running spaces keep their numbers; each CPU flushes once.
  EXPECT_EQ(run(a, s[7], 1), 7);
  EXPECT_EQ(s[7], 0x207u);
  EXPECT_EQ(Cpus::words[1].reserved, 0x207u);
  EXPECT_EQ(Cpus::flushes[1], 1u);
  EXPECT_EQ(run(a, s[7], 2), 7);           // current now, but CPU 2 is behind
  EXPECT_EQ(Cpus::flushes[2], 1u);
  EXPECT_EQ(run(a, s[9], 2), 9);
  EXPECT_EQ(s[9], 0x209u);
  EXPECT_EQ(Cpus::flushes[2], 1u);
  EXPECT_EQ(a.flush_pending(), 0u);

  // Others get new numbers; the reserved ones are never handed out.
  EXPECT_EQ(run(a, s[3], 0), 1);
  EXPECT_EQ(s[3], 0x201u);
  std::vector<Unsigned64> rest = exhaust(a, 1);
  EXPECT_EQ(a.generation(), 0x300u);
  std::set<unsigned> numbers = {0, 1, 7, 9};
  for (unsigned i = 0; i + 1 < rest.size(); ++i)
    {
      EXPECT_EQ(rest[i] >> 8, 2u);
      EXPECT_TRUE(numbers.insert(V::vmid(rest[i])).second) << V::vmid(rest[i]);
    }
  EXPECT_EQ(numbers.size(), 255u);         // all but 255, which CPU 0 reserved
  EXPECT_EQ(numbers.count(255), 0u);
  EXPECT_EQ(Cpus::flushes[3], 0u);
}

// The context switch's split: a CPU that missed the roll-over fails the
// inline step, which already wrote its active word, and still flushes in
// the rest.
TEST_F(Vmids, SplitActivationStillFlushesAfterARollOver)
{
  V a(Cpus::of, Cpus::flush);
  std::vector<Unsigned64> s(256, V::None);
  for (unsigned i = 0; i < 256; ++i)
    run(a, s[i], 0);
  run(a, s[7], 1);
  Unsigned64 n = V::None;
  run(a, n, 0);
  EXPECT_EQ(a.flush_pending(), 0x6u);

  Cpus::running = 1;
  Unsigned8 id = 0xff;
  EXPECT_FALSE(a.activate_current(&n, Cpus::words[1], &id));
  EXPECT_EQ(a.activate_renew(&n, 1, online), V::vmid(n));
  EXPECT_EQ(Cpus::flushes[1], 1u);
  EXPECT_EQ(a.flush_pending(), 0x4u);
  EXPECT_TRUE(a.activate_current(&n, Cpus::words[1], &id));
  EXPECT_EQ(id, V::vmid(n));
  EXPECT_EQ(Cpus::flushes[1], 1u);
}

TEST_F(Vmids, IdleCpuKeepsItsVmidOverTwoRollOvers)
{
  V a(Cpus::of, Cpus::flush);
  Unsigned64 x = V::None;
  for (unsigned i = 0; i < 5; ++i)
    {
      Unsigned64 t = V::None;
      run(a, t, 0);
    }
  EXPECT_EQ(run(a, x, 1), 5);
  exhaust(a, 0);
  exhaust(a, 0);
  EXPECT_EQ(a.generation(), 0x300u);
  EXPECT_EQ(Cpus::words[1].active, V::None);
  EXPECT_EQ(Cpus::words[1].reserved, 0x105u);
  EXPECT_EQ(run(a, x, 1), 5);
  EXPECT_EQ(x, 0x305u);
  EXPECT_EQ(Cpus::flushes[1], 1u);
}

TEST_F(Vmids, StaleNumberReservedForAnotherSpaceIsNotKept)
{
  V a(Cpus::of, Cpus::flush);
  Unsigned64 p = V::None, q = V::None;
  for (unsigned i = 0; i < 7; ++i)
    {
      Unsigned64 t = V::None;
      run(a, t, 0);
    }
  EXPECT_EQ(run(a, p, 0), 7);              // 0x107, then never runs
  exhaust(a, 0);                           // generation 0x200, CPU 0 holds its last
  for (unsigned i = 0; V::vmid(q) != 7 && i < 256; ++i)
    {
      q = V::None;
      run(a, q, 1);
    }
  ASSERT_EQ(q, 0x207u);
  exhaust(a, 0);                           // generation 0x300, CPU 1 runs q
  EXPECT_NE(run(a, p, 0), 7);
  EXPECT_EQ(run(a, q, 1), 7);
  EXPECT_EQ(q, 0x307u);
}

TEST_F(Vmids, GenerationSkipsTheValueThatReadsAsNone)
{
  V a(Cpus::of, Cpus::flush, 0xfffffffffffffe00ULL);
  online = 1;
  Unsigned64 none = V::None;
  Unsigned8 id;
  EXPECT_FALSE(a.activate_current(&none, Cpus::words[0], &id));
  std::vector<Unsigned64> got = exhaust(a, 0);
  ASSERT_EQ(got.size(), 257u);
  EXPECT_EQ(got[255], 0xfffffffffffffeffULL);
  EXPECT_EQ(a.generation(), 0u);
  EXPECT_EQ(got[256], 0u);                 // CPU 0 reserved 255
  EXPECT_EQ(Cpus::flushes[0], 1u);
  // A space without a VMID never takes the fast way.
  EXPECT_FALSE(a.activate_current(&none, Cpus::words[0], &id));
  EXPECT_EQ(none, V::None);
}

}
