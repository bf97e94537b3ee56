#include "jdb_ptab.h"

#include "jdb_env.h"

namespace {

using Ptab_test = Jdb_env::Test;

std::string entry(Jdb_env::Test &t, Lpae::Pte e, unsigned level, bool hyp, bool raw = false)
{
  t.output();
  Jdb_ptab::print_entry(e, level, hyp, raw);
  return t.output();
}

// The blue n of memory that is not normal write-back; red before the
// rights of execute-never.
std::string const n = "\e[34;1mn\e[m", xn = "\e[31m", end = "\e[m";

TEST_F(Ptab_test, StageTwoEntries)
{
  using namespace Lpae;
  Pte const page = S2::leaf(0x40504000, 3, Page_attr::R | Page_attr::W | Page_attr::X, Page_attr::Cached);
  struct { Pte e; unsigned level; std::string text; } const cases[] = {
    {page, 2, "        40504-p" + std::string("w") + end},
    {S2::leaf(0x40504000, 3, Page_attr::R, Page_attr::Cached), 2, "        40504-p" + xn + "r" + end},
    {S2::leaf(0x09000000, 3, Page_attr::R | Page_attr::W, Page_attr::Device), 2,
     "         9000" + n + "p" + xn + "w" + end},
    {S2::leaf(0x40000000, 1, Page_attr::R | Page_attr::W, Page_attr::Uncached), 0,
     "        40000" + n + "G" + xn + "w" + end},
    {S2::leaf(0x40200000, 2, Page_attr::R | Page_attr::X, Page_attr::Cached), 1,
     "        40200-Mr" + end},
    {table(0x4f3c5000), 0, "        4f3c5-P-"},
    {table(0x4f3c6000), 1, "        4f3c6-P-"},
    {0, 2, "        -       "},
  };
  for (auto const &c : cases)
    EXPECT_EQ(entry(*this, c.e, c.level, false), c.text) << std::hex << c.e;
  EXPECT_EQ(entry(*this, page, 2, false, true), "        405047ff");
}

// The kernel's own table: the attribute index and AP[2], not the stage-2
// fields that share their bits.
TEST_F(Ptab_test, HypStageOneEntries)
{
  using namespace Lpae;
  struct { Pte e; unsigned level; std::string text; } const cases[] = {
    {0x40000709, 1, "        40000-Mw" + end},                  // RAM, a 2 MB block
    {0xf1000000ULL | 0x70b | Xn, 2, "        f1000-p" + xn + "w" + end},
    {0x4004e74b, 2, "        4004e-pw" + end},                  // AP[1]: still writable
    {0x4004e78b, 2, "        4004e-pr" + end},                  // AP[2]: read-only
    {0x09000701 | Xn, 1, "         9000" + n + "M" + xn + "w" + end},   // device
    {0x40043003, 0, "        40043-P-"},
  };
  for (auto const &c : cases)
    EXPECT_EQ(entry(*this, c.e, c.level, true), c.text) << std::hex << c.e;
}

}
