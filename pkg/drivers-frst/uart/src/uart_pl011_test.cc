/*
 * Runs the driver against a fake register file and checks both the values written and their order,
 * then checks the address arithmetic of the memory-mapped block. The fake logs each access, and a
 * test may script FR by read number to play a full, empty or busy UART. Tests that count polls
 * reset fr_reads after startup, because startup polls FR as well.
 */
#include "uart_pl011.h"

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Zv::Uart_pl011;

// A PL011 register file that records every access; FR and DR answer from
// scripts so that FIFO states can be played through.
struct Fake_regs : Zv::Io_register_block
{
  struct Access { char op; unsigned long reg; uint32_t value; };

  uint8_t read8(unsigned long r) const override { return read32(r); }
  uint16_t read16(unsigned long r) const override { return read32(r); }
  uint32_t read32(unsigned long r) const override
  {
    // A register that was never written reads as 0. For FR without a script this means idle, not
    // full and not empty, so the driver's waits end at their first poll.
    uint32_t v = regs[r];
    // The script gets the number of earlier reads, so the first read after a reset is number 0.
    if (r == Uart_pl011::FR && fr)
      v = fr(fr_reads);
    if (r == Uart_pl011::FR)
      ++fr_reads;
    // With the queue empty, DR answers the value last written to it.
    if (r == Uart_pl011::DR && !rx.empty())
      {
        v = rx.front();
        rx.pop_front();
      }
    log.push_back({'r', r, v});
    return v;
  }
  void write8(unsigned long r, uint8_t v) const override { write32(r, v); }
  void write16(unsigned long r, uint16_t v) const override { write32(r, v); }
  void write32(unsigned long r, uint32_t v) const override
  {
    regs[r] = v;
    log.push_back({'w', r, v});
    if (r == Uart_pl011::DR)
      tx += static_cast<char>(v);
  }
  unsigned long addr(unsigned long r) const override { return r; }
  void delay() const override {}

  std::vector<Access> writes() const
  {
    std::vector<Access> w;
    for (auto const &a : log)
      if (a.op == 'w')
        w.push_back(a);
    return w;
  }

  // The register interface is const throughout, so the recorded state has to be mutable.
  mutable std::map<unsigned long, uint32_t> regs;
  mutable std::vector<Access> log;
  mutable std::deque<uint32_t> rx;
  mutable std::string tx;
  mutable unsigned long fr_reads = 0;
  std::function<uint32_t(unsigned long)> fr;   // FR value for the n-th read
};

bool operator == (Fake_regs::Access const &a, Fake_regs::Access const &b)
{ return a.op == b.op && a.reg == b.reg && a.value == b.value; }

TEST(Pl011, StartupProgramsTheBoardsDivisor)
{
  Fake_regs r;
  Uart_pl011 u(23990400);
  ASSERT_TRUE(u.startup(&r));
  // 23990400 * 4 / 115200 is 833, which is 13 * 64 + 1. LCR_H has to come behind the two divisor
  // registers.
  std::vector<Fake_regs::Access> want = {
    {'w', Uart_pl011::CR, 0x301}, {'w', Uart_pl011::FBRD, 1}, {'w', Uart_pl011::IBRD, 13},
    {'w', Uart_pl011::LCR_H, 0x60}, {'w', Uart_pl011::IMSC, 0},
  };
  EXPECT_EQ(r.writes(), want);
  EXPECT_EQ(u.regs(), &r);
}

TEST(Pl011, WithoutClockTheRateIsNeverProgrammed)
{
  Fake_regs r;
  Uart_pl011 u(0);
  u.startup(&r);
  u.change_mode(3, 9600);
  for (auto const &a : r.writes())
    EXPECT_TRUE(a.reg != Uart_pl011::IBRD && a.reg != Uart_pl011::FBRD);
}

TEST(Pl011, ChangeModeKeepsControlRegister)
{
  Fake_regs r;
  Uart_pl011 u(23990400);
  r.regs[Uart_pl011::CR] = 0x301;
  ASSERT_TRUE(u.startup(&r));
  // Drops the accesses of startup, so that only those of change_mode are compared.
  r.log.clear();
  ASSERT_TRUE(u.change_mode(3, 115200));
  std::vector<Fake_regs::Access> want = {
    {'w', Uart_pl011::CR, 0}, {'w', Uart_pl011::FBRD, 1}, {'w', Uart_pl011::IBRD, 13},
    {'w', Uart_pl011::LCR_H, 0x70}, {'w', Uart_pl011::CR, 0x301},
  };
  EXPECT_EQ(r.writes(), want);
}

TEST(Pl011, ReceiveInterruptSwitch)
{
  Fake_regs r;
  Uart_pl011 u(0);
  u.startup(&r);
  r.regs[Uart_pl011::IMSC] = 0x3;
  u.enable_rx_irq(true);
  // 0x3 with 0x10 and 0x40 added; switching off below must leave the two foreign bits alone.
  EXPECT_EQ(r.regs[Uart_pl011::IMSC], 0x53u);
  EXPECT_EQ(r.regs[Uart_pl011::ICR], 0xffafu);
  EXPECT_EQ(r.regs[Uart_pl011::ECR], 0xffu);
  u.enable_rx_irq(false);
  EXPECT_EQ(r.regs[Uart_pl011::IMSC], 0x3u);
  u.shutdown();
  EXPECT_EQ(r.regs[Uart_pl011::IMSC], 0u);
  EXPECT_EQ(r.regs[Uart_pl011::ICR], 0xffffu);
  EXPECT_EQ(r.regs[Uart_pl011::CR], 0u);
}

TEST(Pl011, GetChar)
{
  Fake_regs r;
  Uart_pl011 u(0);
  u.startup(&r);

  r.fr = [](unsigned long) { return Uart_pl011::FR_RXFE; };
  r.fr_reads = 0;
  EXPECT_EQ(u.get_char(false), -1);
  EXPECT_EQ(r.fr_reads, 1u);                // answers at once
  EXPECT_EQ(u.char_avail(), 0);

  // Blocking: waits through three empty polls, answers DR with its error bits.
  r.fr_reads = 0;
  r.fr = [](unsigned long n) { return n < 3 ? Uart_pl011::FR_RXFE : 0u; };
  // 0x41 is the character and 0x400 an error bit above it; the driver must not mask it off.
  r.rx.push_back(0x441);
  // Cleared so that the 0xff expected below can only come from this get_char.
  r.regs[Uart_pl011::ECR] = 0;
  EXPECT_EQ(u.get_char(true), 0x441);
  EXPECT_EQ(r.fr_reads, 4u);
  EXPECT_EQ(r.regs[Uart_pl011::ECR], 0xffu);
}

TEST(Pl011, Write)
{
  Fake_regs r;
  Uart_pl011 u(0);
  u.startup(&r);

  // Zero bytes with blocking: only waits for the transmitter.
  r.log.clear();
  r.fr_reads = 0;
  // Busy on reads 0 and 1 and idle on read 2, which makes three polls.
  r.fr = [](unsigned long n) { return n < 2 ? Uart_pl011::FR_BUSY : 0u; };
  EXPECT_EQ(u.write("", 0, true), 0);
  EXPECT_EQ(r.fr_reads, 3u);
  EXPECT_TRUE(r.writes().empty());

  // Non-blocking into a FIFO that fills after two bytes.
  r.fr_reads = 0;
  // Each byte costs two reads of FR, one for the non-blocking test and one in the wait loop. Reads
  // 0 to 3 let "a" and "b" through, and read 4 reports a full FIFO, so the answer is 2.
  r.fr = [](unsigned long n) { return n < 4 ? 0u : Uart_pl011::FR_TXFF; };
  EXPECT_EQ(u.write("abcd", 4, false), 2);
  EXPECT_EQ(r.tx, "ab");
}

TEST(Pl011, StuckTransmitterIsGivenUpAfterThePollLimit)
{
  Fake_regs r;
  Uart_pl011 u(0);
  u.startup(&r);
  r.fr_reads = 0;
  r.tx.clear();
  r.fr = [](unsigned long) { return Uart_pl011::FR_TXFF | Uart_pl011::FR_BUSY; };
  // The byte counts as written although the transmitter never became ready.
  EXPECT_EQ(u.write("x", 1, true), 1);
  EXPECT_EQ(r.tx, "x");
  // 3000001 polls before the byte, as many for the idle wait.
  EXPECT_EQ(r.fr_reads, 2u * Uart_pl011::Poll_limit);
}

TEST(RegisterBlock, MmioAddresses)
{
  // 0x18 << 2 is 0x60, and 1 << 3 is 8. From shift 32 on, the register number no longer matters.
  struct { unsigned char shift; unsigned long reg, addr; } const cases[] = {
    {0, Uart_pl011::FR, 0x09000018},
    {2, Uart_pl011::FR, 0x09000060},
    {3, 1, 0x09000008},
    {32, Uart_pl011::FR, 0x09000000},
    {40, 7, 0x09000000},
  };
  for (auto const &c : cases)
    EXPECT_EQ(Zv::Io_register_block_mmio(0x09000000, c.shift).addr(c.reg), c.addr);

  uint32_t mem[4] = {0, 0, 0, 0};
  Zv::Io_register_block_mmio b(reinterpret_cast<unsigned long>(mem), 2);
  // Register 2 with shift 2 lies 8 bytes behind the base, which is mem[2].
  b.write32(2, 0xdeadbeef);
  EXPECT_EQ(mem[2], 0xdeadbeefu);
  EXPECT_EQ(b.read32(2), 0xdeadbeefu);
}

}
