/*
 * Runs the log backend against Fake_ipc to check how it splits text, preserves the message
 * registers and reacts to a failed send.
 */
#include <string>

#include <gtest/gtest.h>

#include "log_iobackend.h"
#include "test_env.h"

namespace {

TEST(Log_iobackend, SendsPiecesAndKeepsTheMessageRegisters)
{
  Fake_ipc ipc;
  for (unsigned i = 0; i < 63; ++i)
    ipc.u.values[i] = 0x1000 + i;
  Log_iobackend log(&ipc);
  std::string text;
  for (int i = 0; i < 600; ++i)
    text += char('a' + i % 26);
  log.write(text.data(), text.size());

  ASSERT_EQ(ipc.calls.size(), 3u);
  // 244 bytes are 61 words, which with the two leading words fill all 63 registers; 600 - 2 * 244
  // leaves 112.
  unsigned const sizes[] = {244, 244, 112};
  for (unsigned i = 0; i < 3; ++i)
    {
      Fake_ipc::Call const &c = ipc.calls[i];
      EXPECT_EQ(c.selector, 0x5001u);
      EXPECT_EQ(c.timeouts, 0u);
      EXPECT_EQ(c.tag.raw(), Zv::Msg_tag(-13, 2 + (sizes[i] + 3) / 4, 0, 0x2000).raw());
      EXPECT_EQ(c.utcb.values[0], 0u);
      EXPECT_EQ(c.utcb.values[1], sizes[i]);
    }
  EXPECT_EQ(ipc.log(), text);
  for (unsigned i = 0; i < 63; ++i)
    EXPECT_EQ(ipc.u.values[i], 0x1000 + i);
}

TEST(Log_iobackend, AnErrorStopsTheRestOfTheText)
{
  Fake_ipc ipc;
  // Just the first send fails; a second would succeed, so a single recorded call proves the other
  // 256 bytes were dropped.
  ipc.answers.push_back({Zv::Msg_tag(0, 0, 0, Zv::Msg_tag::Error)});
  Log_iobackend log(&ipc);
  std::string const text(500, 'x');
  log.write(text.data(), text.size());
  EXPECT_EQ(ipc.calls.size(), 1u);
  log.write("", 0);
  EXPECT_EQ(ipc.calls.size(), 1u);
}

}
