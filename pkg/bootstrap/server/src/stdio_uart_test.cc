/*
 * Tests the console functions against a fake UART that collects output and hands out queued keys.
 * The fixture owns the fake, and each test installs it through set_stdio_uart, which also lets it
 * switch to the state without a UART.
 */
#include "stdio_uart.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "uart_base.h"

namespace {

struct Fake_uart : Zv::Uart
{
  bool startup(Zv::Io_register_block const *) override { return true; }
  void shutdown() override {}
  bool change_mode(unsigned, unsigned) override { return true; }
  int get_char(bool blocking) const override
  {
    EXPECT_FALSE(blocking);
    // The first empty_polls calls answer -1 although a key is queued. Calls with an empty queue
    // are not counted.
    if (keys.empty() || polls++ < empty_polls)
      return -1;
    int c = keys.front();
    keys.erase(keys.begin());
    return c;
  }
  int char_avail() const override { return !keys.empty(); }
  int write(char const *t, unsigned long n, bool blocking) const override
  {
    EXPECT_TRUE(blocking);
    EXPECT_EQ(n, 1u);                      // one byte at a time
    out.append(t, n);
    return n;
  }
  bool enable_rx_irq(bool) override { return true; }

  mutable std::string out;
  mutable std::vector<int> keys;
  mutable int polls = 0;
  int empty_polls = 0;
};

struct Stdio : ::testing::Test
{
  // The pointer is global and would outlive the fixture's UART.
  void TearDown() override { set_stdio_uart(nullptr); }
  Fake_uart u;
};

TEST_F(Stdio, LineFeedsBecomeCrLf)
{
  set_stdio_uart(&u);
  EXPECT_EQ(uart(), &u);
  EXPECT_EQ(stdio_write(1, "a\nb", 3), 3);
  EXPECT_EQ(stdio_write(2, "\n", 1), 1);
  EXPECT_EQ(u.out, "a\r\nb\r\n");
}

TEST_F(Stdio, OtherDescriptorsAreRefusedOnlyWithAUart)
{
  set_stdio_uart(&u);
  EXPECT_EQ(stdio_write(3, "x", 1), -1);
  EXPECT_EQ(u.out, "");
  set_stdio_uart(nullptr);
  EXPECT_EQ(stdio_write(3, "xyz", 3), 3);       // discarded, counts as written
  EXPECT_EQ(stdio_write(1, "xyz", 3), 3);
}

TEST_F(Stdio, GetcharPollsUntilAKeyArrives)
{
  EXPECT_EQ(stdio_getchar(), -1);               // no UART: at once
  set_stdio_uart(&u);
  u.keys = {0x171};
  u.empty_polls = 3;
  EXPECT_EQ(stdio_getchar(), 0x171);            // the data register value
  // Three empty polls and the one that delivers the key.
  EXPECT_EQ(u.polls, 4);
}

}
