// The page clear: all of one page, nothing beside it.

#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>

#include "clear_page.h"

TEST(ClearPage, ExactlyOnePage)
{
  alignas(4096) static uint8_t mem[3 * 4096];
  memset(mem, 0xa5, sizeof(mem));
  Kiv::clear_page(mem + 4096);
  for (unsigned i = 0; i < sizeof(mem); ++i)
    ASSERT_EQ(mem[i], i >= 4096 && i < 2 * 4096 ? 0 : 0xa5) << i;
}
