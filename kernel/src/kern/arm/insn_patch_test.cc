#include "insn_patch.h"

#include <gtest/gtest.h>

#include "kernel_fakes.h"
// The recording fake, not the header beside this file.
#include "../../../test/fake/mem_unit.h"

namespace {

struct Branch_case
{
  char const *what;
  Unsigned32 insn;
  Address at, target;                  // target 0: no branch
};

TEST(Insn_patch, BranchTargetsOfTheArmEncoding)
{
  for (Branch_case c : {
         Branch_case{"b forward", 0xea000002, 0xf0001000, 0xf0001010},
         {"bl backward", 0xebfffffe, 0xf0001000, 0xf0001000},
         {"bne far back", 0x1a800000, 0xf2000000, 0xf0000008},
         {"blx immediate (condition 1111)", 0xfa000002, 0xf0001000, 0},
         {"bx lr", 0xe12fff1e, 0xf0001000, 0},
         {"mov r0, #0", 0xe3a00000, 0xf0001000, 0},
       })
    {
      EXPECT_EQ(Insn_patch::branch_target(c.insn, c.at), c.target) << c.what;
      if (c.target)
        {
          EXPECT_EQ(Insn_patch::branch_to(c.insn, c.at, c.target), c.insn) << c.what;
        }
    }
  // The kind of branch and its condition stay.
  Unsigned32 const bl = Insn_patch::branch_to(0xebfffffe, 0xf0001000, 0xf0000000);
  EXPECT_EQ(bl & 0xff000000, 0xeb000000u);
  EXPECT_EQ(Insn_patch::branch_target(bl, 0xf0001000), 0xf0000000u);
}

struct Insn_patch_code : testing::Test
{
  Unsigned32 code[6] = {};
  Address at(unsigned i) const { return reinterpret_cast<Address>(&code[i]); }

  void SetUp() override
  {
    code[0] = 0xe3a00000;                                   // mov r0, #0
    code[1] = Insn_patch::branch_to(0xeb000000, at(1), 0x1000);
    code[2] = 0xe12fff1e;
    code[3] = Insn_patch::branch_to(0xea000000, at(3), 0x2000);
    code[4] = 0x00001000;                                   // a literal
    code[5] = Insn_patch::branch_to(0xea000000, at(5), 0x2000);
    Mem_unit::ops.clear();
  }
};

TEST_F(Insn_patch_code, FindsOnlyAnUnambiguousBranch)
{
  EXPECT_EQ(Insn_patch::find_branch(code, code + 6, 0x1000), &code[1]);
  EXPECT_EQ(Insn_patch::find_branch(code, code + 6, 0x2000), nullptr);     // two of them
  EXPECT_EQ(Insn_patch::find_branch(code, code + 4, 0x2000), &code[3]);
  EXPECT_EQ(Insn_patch::find_branch(code, code + 6, 0x3000), nullptr);
}

// The rewritten branch is cleaned to the point of unification, with the
// instruction cache and branch predictor over it invalidated.
TEST_F(Insn_patch_code, RetargetingMakesTheWordFetchable)
{
  Insn_patch::retarget(&code[1], 0x1800);
  EXPECT_EQ(Insn_patch::branch_target(code[1], at(1)), 0x1800u);
  EXPECT_EQ(code[1] & 0xff000000, 0xeb000000u);
  ASSERT_EQ(Mem_unit::ops.size(), 1u);
  EXPECT_EQ(Mem_unit::ops[0].what, "coherent_pou");
  EXPECT_EQ(Mem_unit::ops[0].start, at(1));
  EXPECT_EQ(Mem_unit::ops[0].size, 4u);
  // Out of a branch's reach.
  EXPECT_NE(stop_message([&] { Insn_patch::retarget(&code[1], at(1) + 0x4000000); }), "");
}

}
