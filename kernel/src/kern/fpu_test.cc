/*
 * Exercises the lazy FPU switch on one simulated CPU, with a fake register file in place of the
 * unit. The fixture initialises the FPU anew for each test; a test then makes threads, hands their
 * state to the trap handlers through Thread::trap(), and checks the record, the fake registers,
 * the pc and the quota. Because the trap handlers look at whether access is open, tests call
 * Fpu::disable() or Fpu::enable() by hand to set up the path they want. Areas are freed only once
 * their thread no longer owns the unit.
 */
#include "fpu.h"

#include <cstring>

#include <gtest/gtest.h>

#include "context.h"
#include "fpu_regs.h"
#include "kmem_alloc.h"
#include "ram_quota.h"
#include "sim_cpus.h"

namespace {

using Sim::Sim_context;

struct Test_quota : Ram_quota
{
  explicit Test_quota(Mword limit) : Ram_quota(nullptr, limit) {}
};

enum : Mword
{
  // Shifted right by 28 these become 8, 4, 2 and 1, the flag numbering that condition_mask() uses.
  N = 1UL << 31, Z = 1UL << 30, C = 1UL << 29, V = 1UL << 28,
  Thumb = 0x20,
  Hsr_cp_trap = 0x07UL << 26 | 1UL << 25,       // class 7, 32-bit instruction
};

TEST(Fpu, ConditionTable)
{
  struct Case { unsigned cond; Mword flags; bool holds; };
  Case const cases[] = {
    {0x0, Z, true}, {0x0, 0, false},                 // EQ
    {0x1, 0, true}, {0x1, Z, false},                 // NE
    {0x2, C, true}, {0x3, C, false},                 // CS, CC
    {0x4, N, true}, {0x5, N, false},                 // MI, PL
    {0x6, V, true}, {0x7, V, false},                 // VS, VC
    {0x8, C, true}, {0x8, C | Z, false},             // HI
    {0x9, Z, true}, {0x9, C, false},                 // LS
    {0xa, N | V, true}, {0xa, N, false},             // GE
    {0xb, V, true}, {0xb, 0, false},                 // LT
    {0xc, 0, true}, {0xc, Z, false}, {0xc, N, false},   // GT
    {0xd, Z | N | V, true}, {0xd, N | V, false},     // LE
    {0xe, N | Z | C | V, true}, {0xf, 0, true},      // always
  };
  // The low bits 0x1d3 are noise that must not matter, since only psr >> 28 is looked at. For GT
  // with N alone that index is 8, where N and V differ, so the condition fails.
  for (Case const &c : cases)
    EXPECT_EQ(Fpu::condition_passes(c.cond, c.flags | 0x1d3), c.holds)
      << std::hex << c.cond << " " << c.flags;
}

// Allocations go to the simulator's heap while a test runs; TearDown() puts the previous allocator
// back.
struct Fpu_test : Sim::Cpus<1>
{
  Kmem_alloc *saved_alloc = nullptr;
  Test_quota quota{100000};
  Fpu &fpu() { return Fpu::fpu.cpu(0); }

  void SetUp() override
  {
    Sim::Cpus<1>::SetUp();
    saved_alloc = Kmem_alloc::_alloc;
    Kmem_alloc::_alloc = Sim::heap();
    // Must come before init(), which reads the ID registers from the fake and would otherwise work
    // on what the last test left there.
    Fpu_regs::fake = Fpu_regs::Fake{};
    testing::internal::CaptureStdout();
    Fpu::init(0, false);
    testing::internal::GetCapturedStdout();
  }

  void TearDown() override
  {
    Kmem_alloc::_alloc = saved_alloc;
    Sim::Cpus<1>::TearDown();
  }

  struct Thread
  {
    Sim_context *ctx;
    Fpu_state *state = nullptr;
    // r0 to r12, sp and lr; there is no slot for the pc, which is why emulate_vmrs() refuses Rt =
    // 15.
    Mword regs[15] = {};
    Mword pc = 0x1000;
    // System mode in ARM state with all condition flags clear, so EQ fails and NE holds.
    Mword psr = 0x1f;
    Mword error = 0;

    // The handlers change state, pc, regs and error in place through these pointers, but psr is
    // copied: a test has to set it before it calls trap().
    Fpu_trap trap(Ram_quota *q) { return Fpu_trap{ctx, &state, q, regs, &pc, psr, &error}; }
  };

  Thread thread(Mword state = Thread_ready) { return Thread{Sim::make_context(0, 1, state)}; }
};

TEST_F(Fpu_test, InitTrapsAccessAndPrintsTheUnit)
{
  Fpu_regs::fake = Fpu_regs::Fake{};
  testing::internal::CaptureStdout();
  Fpu::init(0, false);
  // All fields come from FPSID 0x41023090: 0x41 is the implementer, the low seven bits of 0x4102
  // give subarchitecture 2, then follow part 0x30, variant 9 and revision 0.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "FPU: Initialize\nFPU0: Subarch: 2, Part: 30, Rev: 0, Var: 9, Impl: 41\n");
  EXPECT_FALSE(Fpu::is_enabled());
  EXPECT_TRUE(Fpu_regs::fake.cpacr & 0xf00000);
  EXPECT_TRUE(fpu().saved_fpexc() & Fpu::Fpexc_en);
  EXPECT_EQ(fpu().fpsid(), 0x41023090u);
  // Needs both the 2 in that subarchitecture field and a 2 in the low four bits of MVFR0.
  EXPECT_TRUE(Fpu::has_d32());
  EXPECT_EQ(fpu().owner(), nullptr);
}

TEST_F(Fpu_test, SwitchGivesAccessOnlyToTheOwner)
{
  Thread a = thread(), b = thread(), c = thread();
  Sim::run(a.ctx);
  ASSERT_TRUE(a.state == nullptr);
  ASSERT_TRUE(fpu().coproc_trap(a.trap(&quota)));
  EXPECT_EQ(fpu().owner(), a.ctx);
  EXPECT_TRUE(Fpu::is_enabled());

  // Neither side owns the unit: the trap register is left alone.
  Fpu::disable();
  // Counting the writes shows that the register was not touched, which its value alone could not
  // tell from a rewrite with the same bits.
  unsigned const writes = Fpu_regs::fake.hcptr_writes;
  fpu().switch_step(b.ctx, c.ctx);
  EXPECT_EQ(Fpu_regs::fake.hcptr_writes, writes);

  // To the owner: access, with its FPEXC.
  fpu().switch_step(b.ctx, a.ctx);
  EXPECT_TRUE(Fpu::is_enabled());
  EXPECT_EQ(Fpu_regs::fake.fpexc, fpu().saved_fpexc());

  // From the owner: its FPEXC is kept and access trapped again.
  Fpu_regs::fake.fpexc = Fpu::Fpexc_en | 0x7;
  fpu().switch_step(a.ctx, b.ctx);
  EXPECT_FALSE(Fpu::is_enabled());
  EXPECT_EQ(fpu().saved_fpexc(), Fpu::Fpexc_en | 0x7);

  // An owner whose vCPU runs with its FPU off keeps trapping.
  a.ctx->state_add(Thread_vcpu_fpu_disabled);
  // a is still the owner here; only the flag keeps switch_step() from opening access.
  fpu().switch_step(b.ctx, a.ctx);
  EXPECT_FALSE(Fpu::is_enabled());
}

TEST_F(Fpu_test, FirstUseAllocatesAndTheOwnerIsSaved)
{
  Thread a = thread(), b = thread();
  Mword const used = quota.used();

  Sim::run(a.ctx);
  EXPECT_TRUE(fpu().coproc_trap(a.trap(&quota)));
  ASSERT_NE(a.state, nullptr);
  EXPECT_EQ(quota.used(), used + sizeof(Fpu_state));
  EXPECT_EQ(a.state->quota, &quota);
  EXPECT_TRUE(a.ctx->state() & Thread_fpu_owner);
  EXPECT_EQ(a.pc, 0x1000u);                          // executes again
  // Gives each word its own value: word 5 holds 0xa0 + 5 = 0xa5, which is followed from the unit
  // to a's area and back.
  for (unsigned i = 0; i < 64; ++i)
    Fpu_regs::fake.d[i] = 0xa0 + i;                  // a computes

  Fpu::disable();
  Sim::run(b.ctx);
  // b's first use saves a's registers before loading b's own, which are zero because the new area
  // was cleared.
  EXPECT_TRUE(fpu().coproc_trap(b.trap(&quota)));
  EXPECT_EQ(fpu().owner(), b.ctx);
  EXPECT_FALSE(a.ctx->state() & Thread_fpu_owner);
  EXPECT_EQ(a.state->d[5], 0xa5u);
  EXPECT_EQ(Fpu_regs::fake.d[5], 0u);                // b's fresh registers

  // a leaves for another CPU: its registers are saved there.
  Fpu::disable();
  Sim::run(a.ctx);
  // a already has an area, so this trap loads it again without a second charge.
  EXPECT_TRUE(fpu().coproc_trap(a.trap(&quota)));
  EXPECT_EQ(Fpu_regs::fake.d[5], 0xa5u);
  Fpu_regs::fake.d[5] = 0x55;
  fpu().release(a.ctx, true);
  EXPECT_EQ(a.state->d[5], 0x55u);
  EXPECT_EQ(fpu().owner(), nullptr);
  EXPECT_FALSE(Fpu::is_enabled());

  // Neither thread owns the unit now: b lost it to a, and a released it. Nothing in the record
  // points at the areas any more.
  Fpu::free_state(a.state);
  Fpu::free_state(b.state);
  EXPECT_EQ(quota.used(), used);
}

TEST_F(Fpu_test, CoprocessorTrap)
{
  struct Case
  {
    char const *name;
    Mword hsr, flags, psr_mode, thread_state;
    // A limit of 0 lets the area through, as the second row expects; 100 is less than its 276
    // bytes.
    Mword quota_limit;
    bool resolved, allocated;
    Mword pc;
  };
  // In the first row CV is set and the condition is EQ with Z clear, so the handler steps from
  // 0x1000 to 0x1004 and reports success. The last three rows fail in switchin(): on the quota, on
  // an alien thread without an area, and on the vCPU flag. The pc then moves by 4, or by 2 in
  // Thumb state.
  Case const cases[] = {
    {"condition fails: skipped, nothing allocated", Hsr_cp_trap | 1UL << 24 | 0x0UL << 20, 0,
     0x1f, 0, 0, true, false, 0x1004},
    {"condition holds", Hsr_cp_trap | 1UL << 24 | 0x0UL << 20, Z, 0x1f, 0, 0, true, true, 0x1000},
    {"no condition given: always", Hsr_cp_trap, 0, 0x1f, 0, 0, true, true, 0x1000},
    {"quota refuses: exception after the instruction", Hsr_cp_trap, 0, 0x1f, 0, 100, false,
     false, 0x1004},
    {"thumb: two bytes on", Hsr_cp_trap, 0, 0x1f | Thumb, Thread_alien, 0, false, false, 0x1002},
    {"vCPU with its FPU off", Hsr_cp_trap, 0, 0x1f, Thread_vcpu_fpu_disabled, 0, false, false,
     0x1004},
  };
  for (Case const &c : cases)
    {
      // A quota for each row lets the check at the end expect exactly 0.
      Test_quota q(c.quota_limit);
      Thread t = thread(Thread_ready | c.thread_state);
      t.psr = c.flags | c.psr_mode;
      t.error = c.hsr;
      Sim::run(t.ctx);
      Fpu::disable();
      EXPECT_EQ(fpu().coproc_trap(t.trap(&q)), c.resolved) << c.name;
      EXPECT_EQ(t.state != nullptr, c.allocated) << c.name;
      EXPECT_EQ(t.pc, c.pc) << c.name;
      if (t.state)
        {
          // Ownership has to end before the area is freed, or the next row's switchin() would save
          // registers into freed memory.
          fpu().release(t.ctx, false);
          Fpu::free_state(t.state);
        }
      EXPECT_EQ(q.used(), 0u) << c.name;
    }
}

TEST_F(Fpu_test, UndefinedInstructionPath)
{
  Mword const vmrs_fpsid_r3 = 0xeef03a10;    // vmrs r3, fpsid
  Mword const vadd = 0xee300b01;             // vadd.f64 d0, d0, d1
  Mword const vaddne = 0x1e300b01;

  // With access: only VMRS of the ID registers is emulated.
  {
    Thread t = thread();
    Sim::run(t.ctx);
    // The thread does not own the unit, but undef_trap() asks only whether access is open.
    Fpu::enable();
    EXPECT_TRUE(fpu().undef_trap(t.trap(&quota), vmrs_fpsid_r3));
    EXPECT_EQ(t.regs[3], fpu().fpsid());
    // Any nonzero class will do, as the check is that it gets cleared.
    t.error = 0x3UL << 26;
    EXPECT_FALSE(fpu().undef_trap(t.trap(&quota), vadd));
    EXPECT_EQ(t.error, 0u);                    // the class is cleared
  }
  // Without: the FPU is switched in and the instruction runs again.
  {
    Thread t = thread();
    Sim::run(t.ctx);
    Fpu::disable();
    EXPECT_TRUE(fpu().undef_trap(t.trap(&quota), vadd));
    // An undefined instruction arrives with the pc already behind it, so running it again means
    // going back 4 bytes.
    EXPECT_EQ(t.pc, 0x1000u - 4);
    EXPECT_EQ(fpu().owner(), t.ctx);
    fpu().release(t.ctx, false);
    Fpu::free_state(t.state);
  }
  // A failed condition skips the instruction, switching nothing in.
  {
    Thread t = thread();
    // With Z set NE fails. In ARM state the pc is already past the instruction and stays where it
    // is.
    t.psr = Z | 0x1f;
    Sim::run(t.ctx);
    Fpu::disable();
    EXPECT_TRUE(fpu().undef_trap(t.trap(&quota), vaddne));
    EXPECT_EQ(t.pc, 0x1000u);
    EXPECT_EQ(t.state, nullptr);
  }
  // No room for the area: reported as a coprocessor trap on CP10.
  {
    Test_quota poor(100);
    Thread t = thread();
    Sim::run(t.ctx);
    Fpu::disable();
    EXPECT_FALSE(fpu().undef_trap(t.trap(&poor), vadd));
    // The 0xe is the condition from the top four bits of vadd, and the 10 names the coprocessor.
    EXPECT_EQ(t.error, 0x07UL << 26 | 1UL << 24 | 0xeUL << 20 | 10);
    EXPECT_EQ(t.state, nullptr);
  }
}

}
