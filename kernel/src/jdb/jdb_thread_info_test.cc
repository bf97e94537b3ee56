/*
 * Checks the state-name printer against a table of states and widths, comparing both the printed
 * text and the columns reported as left.
 */
#include "jdb_thread_info.h"

#include <string>

#include "jdb_env.h"

namespace {

using Thread_info_test = Jdb_env::Test;

TEST_F(Thread_info_test, StateNamesWithinTheirWidth)
{
  struct Case { Mword state; unsigned width; char const *out; unsigned left; };
  // 0x9 sets bits 0 and 3; "ready,rcv_wait" takes 5 + 1 + 8 = 14 columns, so widths 14 and 13 test
  // both sides of the limit.
  Case const cases[] = {
    {0x9, 0, "ready,rcv_wait", 0},                 // no limit
    {0x9, 20, "ready,rcv_wait", 6},
    {0x9, 14, "ready,rcv_wait", 0},                // exactly
    {0x9, 13, "ready,...", 0},                     // cut
    {0x9, 8, "ready", 0},                          // no room for ",..."
    {0x1, 10, "ready", 5},
    {0x40, 10, "<0x40>", 4},
    {0x2000000, 0, "vcpu_ext", 0},
    {0xfc000000, 10, "", 10},                      // bits 26-31 have no names
    {0x80000, 9, "<0x80000>", 0},
  };
  for (Case const &c : cases)
    {
      EXPECT_EQ(Jdb_thread_info::print_state_bits(c.state, c.width), c.left) << c.state;
      EXPECT_EQ(output(), c.out) << c.state << "/" << c.width;
    }
}

}
