/*
 * Checks the parsing of resolution texts and the whole display set-up against a fake configuration
 * device and fake RAM. The set-up tests enter the display's file with device(), run setup_ramfb
 * through setup(), then compare the bytes the device received, the entries in `regions` and the
 * records behind `mbi`. The lists and the current device are shared state, so a test with several
 * rounds has to reset them itself.
 */
#include "ramfb.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <zv/boot_info.h>

#include "fw_cfg.h"
#include "fw_cfg_fake.h"
#include "region_fake.h"
#include "support_fake.h"

namespace {

TEST(Ramfb, ResolutionText)
{
  struct { char const *text; Fb_resolution want; } const cases[] = {
    {"1024x768", {1024, 768}},
    {"800x600\n", {800, 600}},
    {" 1920 x 1080", {1920, 1080}},
    {"1280", {1280, 720}},                      // no "x": the default
    {"", {1280, 720}},
    {"wide", {1280, 720}},
    {"x", {16, 16}},                            // 0 by 0 would be no buffer
    {"0x0", {16, 16}},
    {"-640x-480", {16, 16}},                    // no signs
    {"8x4", {16, 16}},
    {"16000x12000", {16000, 12000}},
    {"16001x12001", {16000, 12000}},
    {"4294967296x65536", {16000, 12000}},       // would wrap in 32 bits
    {"99999999999999999999x1", {16000, 16}},
    {"65536x65536", {16000, 12000}},            // width x height x 4 would be 0
  };
  // For "-640x-480" each side meets a minus where a digit is due, reads as 0 and is raised to 16;
  // the 20-digit width saturates in strtoul and is lowered to 16000.
  for (auto const &c : cases)
    {
      Fb_resolution r = parse_fb_resolution(c.text);
      EXPECT_EQ(r.width, c.want.width) << '"' << c.text << '"';
      EXPECT_EQ(r.height, c.want.height) << '"' << c.text << '"';
    }
}

// Puts the value together byte by byte, so the result does not depend on the host's byte order: 00
// 00 05 00 gives 0x500, or 1280.
uint64_t be(void const *p, unsigned bytes)
{
  uint64_t v = 0;
  for (unsigned i = 0; i < bytes; ++i)
    v = v << 8 | static_cast<uint8_t const *>(p)[i];
  return v;
}

// 12 MB of RAM at a 2 MB boundary, the fake device with the display's
// configuration file, and a boot information record.
struct Ramfb_setup : ::testing::Test, Fake_ram<12UL << 20, 2UL << 20>
{
  enum : unsigned long { Mb = 1UL << 20 };

  Fake_fw_cfg dev;
  uint16_t ramfb_item = 0;
  zvutil_zvmod_info mbi{};

  void SetUp() override { reset_ram(); }

  // The file goes in before Fw_cfg::init. The return type is void because ASSERT_TRUE needs that;
  // a failed assertion leaves this function but not the calling test.
  void device(unsigned cfg_size = sizeof(Ramfb_cfg))
  {
    ramfb_item = dev.add_file("etc/ramfb", std::vector<uint8_t>(cfg_size), true);
    ASSERT_TRUE(Fw_cfg::init(&dev));
  }

  std::vector<uint8_t> const &cfg() { return dev.items[ramfb_item].data; }

  // The first entry of that name, null when there is none; strcmp requires the entries to have
  // names.
  Region const *region(char const *name) const
  {
    for (Region const *r = regions.begin(); r < regions.end(); ++r)
      if (!std::strcmp(r->name(), name))
        return r;
    return nullptr;
  }

  // reset_ram fills RAM with 0xee, so zeros here were written by the code under test.
  bool cleared(unsigned long addr, unsigned long size) const
  {
    auto const *p = reinterpret_cast<unsigned char const *>(addr);
    for (unsigned long i = 0; i < size; ++i)
      if (p[i])
        return false;
    return true;
  }

  std::string setup(bool want)
  {
    // Starts as the wrong answer, so the check fails should the call not get as far as returning.
    bool answer = !want;
    std::string out = output_of([&] { answer = setup_ramfb(&mbi); });
    EXPECT_EQ(answer, want);
    return out;
  }
};

TEST_F(Ramfb_setup, DefaultResolution)
{
  device();
  EXPECT_EQ(setup(true), "  ramfb: Resolution configured to 1280x720.\n");

  // 1280 x 720 x 4 is 3.5 MB: 4 MB at the highest 2 MB boundary.
  unsigned long const fb = ram_base + Ram_size - 4 * Mb;
  Region const *r = region(".fb");
  ASSERT_TRUE(r);
  // 12 MB less 4 MB puts the buffer 8 MB above ram_base, itself a 2 MB boundary, so rounding down
  // moves nothing.
  EXPECT_EQ(r->begin(), fb);
  EXPECT_EQ(r->size(), 4 * Mb);
  EXPECT_EQ(r->type(), Region::Arch);
  EXPECT_TRUE(cleared(fb, 4 * Mb));

  auto const &c = cfg();
  // Offsets follow the packed Ramfb_cfg: 8 bytes of address, then five 4-byte fields up to byte
  // 28.
  EXPECT_EQ(be(&c[0], 8), fb);
  EXPECT_EQ(be(&c[8], 4), 0x34325258u);         // XRGB8888
  EXPECT_EQ(be(&c[12], 4), 0u);
  EXPECT_EQ(be(&c[16], 4), 1280u);
  EXPECT_EQ(be(&c[20], 4), 720u);
  EXPECT_EQ(be(&c[24], 4), 5120u);

  // The records: the lowest free page.
  Region const *v = region(".vbe");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->begin(), ram_base);
  EXPECT_EQ(v->size(), 768u);
  EXPECT_EQ(v->type(), Region::Root);
  EXPECT_EQ(v->sub_type(), 6);
  // mbi began as zeros, so equality also shows that no other flag was set.
  EXPECT_EQ(mbi.flags, 0x800u);
  EXPECT_EQ(mbi.vbe_ctrl_info, ram_base);
  EXPECT_EQ(mbi.vbe_mode_info, ram_base + 512);

  auto const *ctrl = reinterpret_cast<zvutil_mb_vbe_ctrl_t const *>(ram_base);
  auto const *mode = reinterpret_cast<zvutil_mb_vbe_mode_t const *>(ram_base + 512);
  EXPECT_EQ(ctrl->total_memory, 64u);            // 4 MB in 64 KB units
  EXPECT_EQ(mode->bytes_per_scanline, 5120u);
  EXPECT_EQ(mode->x_resolution, 1280u);
  EXPECT_EQ(mode->y_resolution, 720u);
  EXPECT_EQ(mode->bits_per_pixel, 32u);
  EXPECT_EQ((std::vector<unsigned>{mode->red_mask_size, mode->red_field_position,
                                   mode->green_mask_size, mode->green_field_position,
                                   mode->blue_mask_size, mode->blue_field_position}),
            (std::vector<unsigned>{8, 16, 8, 8, 8, 0}));
  EXPECT_EQ(mode->phys_base, fb);
  EXPECT_EQ(mode->reserved1, 0u);
  EXPECT_FALSE(dev.unexpected);
}

TEST_F(Ramfb_setup, ResolutionFromItsFile)
{
  struct { std::string text; unsigned w, h; unsigned long size; unsigned read; } const cases[] = {
    {"1024x768", 1024, 768, 4 * Mb, 8},          // 3 MB in 2 MB steps
    {"640x480\n", 640, 480, 2 * Mb, 8},
    {"800", 1280, 720, 4 * Mb, 3},
    {"0x0", 16, 16, 2 * Mb, 3},
    // Only the first 32 bytes count, and they get a terminator.
    {"16x" + std::string(26, '0') + "100" + "0", 16, 100, 2 * Mb, 32},
  };
  // The last text has 33 characters: the cut drops its final 0, which leaves a height of 100
  // instead of 1000.
  for (auto const &c : cases)
    {
      // GoogleTest runs SetUp once per test, so each case resets the lists, the device and mbi by
      // hand; otherwise the last round's .fb would still occupy the top of RAM.
      SetUp();
      dev = Fake_fw_cfg();
      uint16_t res = dev.add_text("opt/org.zelkor/fb_res", c.text);
      device();
      mbi = {};
      EXPECT_EQ(setup(true), "  ramfb: Resolution configured to " + std::to_string(c.w) + "x" +
                             std::to_string(c.h) + ".\n") << c.text;
      Region const *r = region(".fb");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->size(), c.size) << c.text;
      EXPECT_EQ(r->end(), ram_base + Ram_size - 1) << c.text;
      EXPECT_EQ(be(&cfg()[16], 4), c.w);
      EXPECT_EQ(be(&cfg()[20], 4), c.h);
      EXPECT_EQ(be(&cfg()[24], 4), c.w * 4);
      auto const *mode = reinterpret_cast<zvutil_mb_vbe_mode_t const *>(mbi.vbe_mode_info);
      EXPECT_EQ(mode->x_resolution, c.w);
      EXPECT_EQ(mode->y_resolution, c.h);
      EXPECT_EQ(reinterpret_cast<zvutil_mb_vbe_ctrl_t const *>(mbi.vbe_ctrl_info)->total_memory,
                c.size >> 16);
      unsigned read = 0;
      for (auto const &t : dev.transfers)
        if (t.item == res)
          read += t.length;
      EXPECT_EQ(read, c.read) << c.text;
    }
}

TEST_F(Ramfb_setup, NoFrameBuffer)
{
  // No device, no display file, a display file of the wrong size.
  Fake_fw_cfg absent;
  absent.items[0].data = {};
  ASSERT_FALSE(Fw_cfg::init(&absent));
  EXPECT_EQ(setup(false), "");

  ASSERT_TRUE(Fw_cfg::init(&dev));
  EXPECT_EQ(setup(false), "");

  dev = Fake_fw_cfg();
  device(27);
  EXPECT_EQ(setup(false), "  ramfb: Invalid config size.\n");

  // All three refusals come before the first reservation, so lists and records stay as they were.
  EXPECT_EQ(regions.size(), 0u);
  EXPECT_EQ(mbi.flags, 0u);
  EXPECT_EQ(mbi.vbe_mode_info, 0u);
}

TEST_F(Ramfb_setup, NoRoom)
{
  device();
  // Room for the frame buffer but not for its records: configured,
  // not reported.
  regions.add(Region::start_size(ram_base, Ram_size - 4 * Mb, "used", Region::Boot));
  // The buffer takes the 4 MB that "used" leaves, so the search for the records finds no page.
  EXPECT_EQ(setup(false), "  ramfb: Resolution configured to 1280x720.\n"
                          "  ramfb: Unable to reserve region to hold VBE config.\n");
  EXPECT_EQ(be(&cfg()[0], 8), ram_base + Ram_size - 4 * Mb);
  EXPECT_EQ(mbi.flags, 0u);
  EXPECT_EQ(region(".vbe"), nullptr);

  // No 2 MB-aligned room for the frame buffer at all.
  SetUp();
  // Leaves gaps of 2, 2, 2 and 1 MB. None holds the 4 MB buffer, although 7 MB are free in total.
  regions.add(Region::start_size(ram_base + 2 * Mb, 2 * Mb, "used", Region::Boot));
  regions.add(Region::start_size(ram_base + 6 * Mb, 2 * Mb, "used", Region::Boot));
  regions.add(Region::start_size(ram_base + 10 * Mb, 1 * Mb, "used", Region::Boot));
  EXPECT_EQ(stop_of([&] { setup_ramfb(&mbi); }),
            "fatal: could not allocate memory for frame buffer.\n");
}

}
