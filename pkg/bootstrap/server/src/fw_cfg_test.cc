/*
 * Runs the driver against the fake device and compares what it leaves behind: control words,
 * lengths, raw selector values and stop messages. The driver's state is static, so each test calls
 * init with its own device before using it. Transfers made by init are cleared wherever a test
 * goes on to compare or count them.
 */
#include "fw_cfg.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fw_cfg_fake.h"
#include "support_fake.h"

namespace {

using Transfers = std::vector<std::pair<uint32_t, uint32_t>>;   // control, length

// Drops the item number, so that expected transfers can be written as plain pairs.
Transfers transfers(Fake_fw_cfg const &dev)
{
  Transfers t;
  for (auto const &x : dev.transfers)
    t.emplace_back(x.control, x.length);
  return t;
}

TEST(Fw_cfg, InitChecksSignatureAndDma)
{
  // The version item is little-endian: {0, 0, 0, 2} reads as 0x02000000, where the DMA bit (value
  // 2) is clear. Read the other way round it would pass. A device without DMA stops init but still
  // counts as present.
  struct { std::vector<uint8_t> sig, version; bool present; char const *stop; } const cases[] = {
    {{'Q', 'E', 'M', 'U'}, {3, 0, 0, 0}, true, ""},
    {{'Q', 'E', 'M', 'U'}, {2, 0, 0, 0}, true, ""},
    {{'Q', 'E', 'M', 'X'}, {3, 0, 0, 0}, false, ""},
    {{}, {3, 0, 0, 0}, false, ""},                       // reads as zeros
    {{'Q', 'E', 'M', 'U'}, {1, 0, 0, 0}, true, "fw_cfg: Does not support DMA interface."},
    {{'Q', 'E', 'M', 'U'}, {0, 0, 0, 2}, true, "fw_cfg: Does not support DMA interface."},
  };
  for (auto const &c : cases)
    {
      Fake_fw_cfg dev;
      dev.items[0].data = c.sig;
      dev.items[1].data = c.version;
      bool answer = false;
      EXPECT_EQ(stop_of([&] { answer = Fw_cfg::init(&dev); }), c.stop);
      // When init stops, the assignment to answer is not reached, so its value says nothing.
      if (!*c.stop)
        {
          EXPECT_EQ(answer, c.present);
        }
      EXPECT_EQ(Fw_cfg::is_present(), c.present);
      EXPECT_FALSE(dev.unexpected);
    }
}

TEST(Fw_cfg, UseWhileAbsentStops)
{
  Fake_fw_cfg dev;
  dev.items[0].data = {'B', 'I', 'O', 'S'};
  ASSERT_FALSE(Fw_cfg::init(&dev));
  // init has already read the signature; without clearing, the checks for empty lists below would
  // fail.
  dev.transfers.clear();
  dev.selected.clear();
  char buf[4];
  uint16_t sel;
  uint32_t size;
  std::function<void()> const uses[] = {
    [] { Fw_cfg::select(1); },
    [&] { Fw_cfg::read_bytes(4, buf); },
    [&] { Fw_cfg::write_bytes(4, buf); },
    [] { Fw_cfg::skip_bytes(4); },
    [&] { Fw_cfg::find_file("etc/ramfb", &sel, &size); },
    [] { Fw_cfg::select_file("etc/ramfb"); },
  };
  for (auto const &use : uses)
    EXPECT_EQ(stop_of(use), "fw_cfg: Not present.");
  EXPECT_TRUE(dev.transfers.empty());
  EXPECT_TRUE(dev.selected.empty());
}

TEST(Fw_cfg, DmaControlWords)
{
  Fake_fw_cfg dev;
  uint16_t item = dev.add_file("opt/data", {}, true);
  // The file was added empty, so the item is enlarged here; the fake refuses writes past an item's
  // end.
  dev.items[item].data.assign(16, 0);
  ASSERT_TRUE(Fw_cfg::init(&dev));
  dev.transfers.clear();

  Fw_cfg::select(item);
  EXPECT_EQ(dev.selected.back(), __builtin_bswap16(item));      // big-endian register
  uint8_t const out[6] = {1, 2, 3, 4, 5, 6};
  Fw_cfg::write_bytes(sizeof(out), out);
  Fw_cfg::skip_bytes(2);
  Fw_cfg::read_bytes(0, nullptr);                               // no transfer at all
  // The offset stands at 6 + 2 = 8; selecting again rewinds it, so the read returns the six
  // written bytes and two zeros.
  Fw_cfg::select(item);
  uint8_t in[8];
  Fw_cfg::read_bytes(sizeof(in), in);

  // Write 0x10, skip 4, read 2.
  EXPECT_EQ(transfers(dev), (Transfers{{0x10, 6}, {4, 2}, {2, 8}}));
  uint8_t const want[8] = {1, 2, 3, 4, 5, 6, 0, 0};
  EXPECT_EQ(std::memcmp(in, want, sizeof(in)), 0);
  EXPECT_FALSE(dev.unexpected);

  dev.fail = true;
  EXPECT_EQ(stop_of([&] { Fw_cfg::read_bytes(4, in); }), "fw_cfg: DMA transfer failed.");
}

TEST(Fw_cfg, FileDirectoryWalk)
{
  Fake_fw_cfg dev;
  std::string const long_name(56, 'n');       // fills the field, no NUL
  dev.add_file("etc/boot-menu-wait", {1, 2});
  uint16_t ramfb = dev.add_file("etc/ramfb", std::vector<uint8_t>(28), true);
  uint16_t longf = dev.add_file(long_name, {7, 7, 7});
  ASSERT_TRUE(Fw_cfg::init(&dev));

  struct { std::string name; bool found; uint16_t sel; uint32_t size; unsigned entries; } const cases[] = {
    {"etc/ramfb", true, ramfb, 28, 2},
    {long_name, true, longf, 3, 3},
    {long_name + "tail", true, longf, 3, 3},   // only 56 characters compare
    {"etc/ramf", false, 0, 0, 3},
    {"opt/org.zelkor/fb_res", false, 0, 0, 3},
  };
  for (auto const &c : cases)
    {
      dev.transfers.clear();
      uint16_t sel = 0;
      uint32_t size = 0;
      EXPECT_EQ(Fw_cfg::find_file(c.name.c_str(), &sel, &size), c.found) << c.name;
      EXPECT_EQ(sel, c.sel) << c.name;
      EXPECT_EQ(size, c.size) << c.name;
      // The count, then one entry at a time up to the match.
      Transfers want{{2, 4}};
      // For "etc/ramfb", the second file, this gives {2, 4}, {2, 64}, {2, 64}; a name that is not
      // found costs all three entries.
      want.insert(want.end(), c.entries, {2, 64});
      EXPECT_EQ(transfers(dev), want) << c.name;
      for (auto const &t : dev.transfers)
        EXPECT_EQ(t.item, 0x19);
    }

  dev.selected.clear();
  EXPECT_EQ(Fw_cfg::select_file("etc/ramfb"), 28u);
  EXPECT_EQ(dev.selected.back(), __builtin_bswap16(ramfb));
  EXPECT_EQ(Fw_cfg::select_file("etc/none"), 0u);
  // 0x19 with its bytes swapped: after a failed search the directory is still the selected item.
  EXPECT_EQ(dev.selected.back(), 0x1900);
}

}
