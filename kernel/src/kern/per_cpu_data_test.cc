/*
 * Checks that an area is handed out once per CPU number, and that constructors split into an early
 * and a late group within a bounded table. The table and its counts are static, so they outlive
 * each test.
 */
#include "per_cpu_data.h"

#include <vector>

#include <gtest/gtest.h>

#include "kernel_fakes.h"

namespace {

struct Per_cpu : ::testing::Test
{
  void SetUp() override { Per_cpu_data::reset_offsets(); }
};

TEST_F(Per_cpu, AreasAreGivenOnce)
{
  EXPECT_FALSE(Per_cpu_data::valid(0));
  EXPECT_TRUE(Per_cpu_data::alloc(0));
  EXPECT_EQ(Per_cpu_data::offset(0), 0);
  EXPECT_FALSE(Per_cpu_data::alloc(0));          // already there
  EXPECT_EQ(Per_cpu_data::offset(0), 0);
  EXPECT_FALSE(Per_cpu_data::alloc(17));
  EXPECT_EQ(Per_cpu_data::offset(16), -1);
}

std::vector<std::pair<void *, unsigned>> calls;

TEST_F(Per_cpu, EarlyAndLateConstructorsAndTheTableLimit)
{
  int a, b;
  unsigned count = 0;
  auto record = [](void *obj, unsigned cpu) { calls.emplace_back(obj, cpu); };
  // A local count of zero puts this record in slot 0 whatever was registered before; copying it to
  // _num_ctors makes &a the only early constructor and &b, in slot 1, the only late one.
  Per_cpu_data::register_ctor(&count, record, &a);
  unsigned saved = Per_cpu_data::_num_ctors;
  Per_cpu_data::_num_ctors = count;
  Per_cpu_data::set_early_ctors();
  Per_cpu_data::register_ctor(&Per_cpu_data::_num_ctors, record, &b);

  calls.clear();
  Per_cpu_data::run_early_ctors(3);
  Per_cpu_data::run_late_ctors(5);
  EXPECT_EQ(calls, (std::vector<std::pair<void *, unsigned>>{{&a, 3}, {&b, 5}}));

  unsigned full = Per_cpu_data::Max_ctors;
  // A count already at the limit panics before anything is written.
  EXPECT_THROW(Per_cpu_data::register_ctor(&full, record, &a), Kernel_stop);
  Per_cpu_data::_num_ctors = saved;
}

}
