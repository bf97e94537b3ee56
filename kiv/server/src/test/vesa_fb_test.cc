// The frame buffer against the fake kernel and root pager: where the
// video memory is mapped, what the dataspace over it reports, the screen
// and view information, failures, and the protocol's answers.

#include <string.h>

#include <string>
#include <vector>

#include <zv/error_codes.h>
#include <zv/goos_protocol.h>
#include <zv/ipc_error.h>
#include <zv/protocols.h>

#include "dataspace_static.h"
#include "name_space.h"
#include "page_alloc.h"
#include "pages.h"
#include "startup.h"
#include "test_env.h"
#include "vesa_fb.h"

namespace {

using Zv::Msg_tag;

// The fixed type keeps sizes built from Mb unsigned and lets the operation compare with message
// words directly.
enum : uint32_t { Mb = 1 << 20, Op_iomem_cached = 0xffffff80 };

// Boot information with frame-buffer records.
struct Boot_info
{
  zvutil_zvmod_info mbi{};
  zvutil_mb_vbe_ctrl_t ctrl{};
  zvutil_mb_vbe_mode_t mode{};

  Boot_info(uint32_t base, unsigned bits = 32, uint16_t width = 1280, uint16_t height = 720)
  {
    mbi.flags = zvutil_zvmod_info::Flag_vbe;
    // The records are linked by address within this object, so a Boot_info must not be copied or
    // moved: the copy would still point to the old records.
    mbi.vbe_ctrl_info = reinterpret_cast<uintptr_t>(&ctrl);
    mbi.vbe_mode_info = reinterpret_cast<uintptr_t>(&mode);
    // The unit is 64 KB.
    ctrl.total_memory = 64;              // 4 MB
    mode.phys_base = base;
    mode.x_resolution = width;
    mode.y_resolution = height;
    // Four bytes per pixel whatever the depth. At 24 bits a line is thus 5120 bytes and not 1280 *
    // 3 = 3840, which shows whether the pitch is taken from the record or computed.
    mode.bytes_per_scanline = uint16_t(width * 4);
    mode.bits_per_pixel = uint8_t(bits);
    mode.red_mask_size = 8;
    mode.red_field_position = 16;
    mode.green_mask_size = 8;
    mode.green_field_position = 8;
    mode.blue_mask_size = 8;
    mode.blue_field_position = 0;
  }
};

// The root pager maps each piece; the pieces asked for are {MR1, BR1}.
struct Kernel : Unit::Fake_kernel
{
  std::vector<std::pair<uint32_t, uint32_t>> pieces;
  // The handler reads answer and error at each call, so a test can change them after construction
  // and before it makes the frame buffer.
  Msg_tag answer{0, 0, 1, 0};
  uint32_t error = 0;

  Kernel()
  {
    Fake::handler = [this](Fake::Call const &c, Zv::Utcb *u) {
      // Other calls, such as the creation of a gate, succeed with an empty tag and are not counted
      // as pieces.
      if (c.tag.label() != ZV_PROTO_TESSEL)
        return Msg_tag();
      EXPECT_EQ(c.mr[0], uint32_t(Op_iomem_cached));
      pieces.push_back({c.mr[1], u->buffers[1]});
      // Written for each piece, also when it is 0, so that no error of an earlier call stays in
      // the UTCB.
      u->error = error;
      return answer;
    };
  }
};

// A 2 MB piece as it stands in a message word: the address, the order 21 from bit 6 up, and the
// low bits 0x17.
uint32_t piece(uint32_t addr) { return addr | 21 << 6 | 0x17; }
// Rounds up to 2 MB, with the sum and the mask in 64 bits so that a value near 4 GB does not wrap
// on the way. 0x1234567 gives 0x1400000, and a multiple of 2 MB stays as it is.
uint32_t round_up(uint64_t a) { return uint32_t((a + 2 * Mb - 1) & ~uint64_t(2 * Mb - 1)); }

TEST(VesaFb, WithoutRecordsNothing)
{
  Kernel k;
  zvutil_zvmod_info mbi{};
  std::string out = Unit::output_of([&] {
    Kiv::Vesa_fb fb(&mbi);
    EXPECT_EQ(fb.buffer(), nullptr);
    EXPECT_EQ(fb.obj_cap(), uint32_t(ZV_INVALID_CAP));
  });
  EXPECT_EQ(out, "");
  // Checked after the object is gone, so its destructor is covered as well.
  EXPECT_TRUE(Fake::calls.empty());
}

// Above the RAM, from the 2 MB boundary below the frame buffer; the
// dataspace reports the video memory's physical addresses.
TEST(VesaFb, VideoMemoryAboveTheRam)
{
  Kernel k;
  // Leaves address space above the RAM, so the window need not be taken from the page allocator.
  Kiv::user_space_end = 0xffffffff;
  // The base lies 0x400 behind a 2 MB boundary. Mapping has to start at 0x4fc00000, and the offset
  // must turn up again in the view information.
  Boot_info b(0x4fc00400, 24);
  Kiv::Vesa_fb *fb = nullptr;
  std::string const out = Unit::output_of([&] { fb = new Kiv::Vesa_fb(&b.mbi); });
  ASSERT_TRUE(fb->buffer());
  uint32_t const win = round_up(Kiv::Pages::max_addr);
  EXPECT_EQ(fb->buffer()->start(), win);
  // 0x400 + 0x400000 = 0x400400 rounds up to 0x600000, hence three pieces for 4 MB of video
  // memory.
  EXPECT_EQ(fb->buffer()->size(), 6 * Mb) << "the offset and 4 MB, in 2 MB steps";
  EXPECT_EQ(k.pieces, (std::vector<std::pair<uint32_t, uint32_t>>{
    {piece(0x4fc00000), piece(win)}, {piece(0x4fe00000), piece(win + 2 * Mb)},
    {piece(0x50000000), piece(win + 4 * Mb)}}));
  uint64_t pa = 0;
  size_t n = 0x100;
  // Offset 0x400 of the dataspace is the first byte of the picture. The answer must be the
  // device's address, not that of the window.
  ASSERT_EQ(fb->buffer()->phys(0x400, &pa, &n), 0);
  EXPECT_EQ(pa, 0x4fc00400U);
  EXPECT_EQ(n, 0x100U);
  EXPECT_EQ(fb->buffer()->flags(), 0x16U);

  char line[96];
  // The line names the frame buffer's own address and its 4 MB, without the rounding done for the
  // mapping.
  snprintf(line, sizeof(line), "  VESAFB: [C:%x][C:%x] @4fc00400 (size=4194304)\n",
           unsigned(fb->obj_cap() & ~0xfffU), unsigned(fb->buffer_cap()));
  EXPECT_EQ(out, line);
  Kiv::Entry const *e = Kiv::root_name_space().find("vesa", 4);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->object(), fb);
  EXPECT_EQ(e->flags() & 0xfff, 0x800U | Kiv::Entry::F_valid | Kiv::Entry::F_local);

  Zv::Goos::Screen_info const &s = fb->screen();
  Zv::Goos::View_info const &v = fb->view();
  EXPECT_EQ(s.width, 1280U);
  EXPECT_EQ(s.height, 720U);
  EXPECT_EQ(s.flags, 1U);
  EXPECT_EQ(s.pixel.bytes_per_pixel, 3U);
  // Offset 0 of the buffer is the 2 MB boundary, so a client needs this offset to find the first
  // pixel.
  EXPECT_EQ(v.buffer_offset, 0x400U);
  EXPECT_EQ(v.bytes_per_line, 1280U * 4);
  EXPECT_EQ(v.width, s.width);
  EXPECT_EQ(v.height, s.height);
  EXPECT_EQ(memcmp(&v.pixel, &s.pixel, sizeof(s.pixel)), 0);
  // Size and position of red, green, blue and an absent fourth component, then the bytes per
  // pixel. The last three bytes are padding; the whole structure is compared, so they must be zero
  // too.
  uint8_t const want[] = {8, 16, 8, 8, 8, 0, 0, 0, 3, 0, 0, 0};
  EXPECT_EQ(memcmp(&s.pixel, want, sizeof(want)), 0);
}

TEST(VesaFb, BytesPerPixel)
{
  Kernel k;
  Kiv::user_space_end = 0xffffffff;
  // Bits are rounded up to whole bytes, so 15 bits take 2 bytes just as 16 do.
  struct { unsigned bits, bytes; } const cases[] = {{32, 4}, {24, 3}, {16, 2}, {15, 2}, {8, 1}};
  for (auto const &c : cases)
    {
      Boot_info b(0x4fc00000, c.bits);
      Unit::output_of([&] {
        Kiv::Vesa_fb fb(&b.mbi);
        EXPECT_EQ(fb.screen().pixel.bytes_per_pixel, c.bytes) << c.bits;
        EXPECT_EQ(fb.view().pixel.bytes_per_pixel, c.bytes) << c.bits;
      });
    }
}

// Without room above the RAM the window comes from the page allocator,
// aligned to 2 MB like the video memory, so that it is mapped in 2 MB
// pieces and no RAM stays behind the dataspace.
TEST(VesaFb, WindowFromThePageAllocatorIsAligned)
{
  Kernel k;
  // The address space ends with the RAM, so there is no room for a window above it.
  Kiv::user_space_end = uint32_t(Kiv::Pages::max_addr);
  // The first free byte is no 2 MB boundary.
  std::vector<void *> held;
  Kiv::Page_alloc &pa = Kiv::Page_alloc::instance();
  held.push_back(pa.alloc(0x1000, 0x1000));
  // If the page just taken ends at a 2 MB boundary, the next free byte would be aligned by chance
  // and the test would show nothing. One more page moves it on: after 0x1ff000 comes 0x200000,
  // then 0x201000.
  if ((reinterpret_cast<uintptr_t>(held.back()) + 0x1000) % (2 * Mb) == 0)
    held.push_back(pa.alloc(0x1000, 0x1000));
  Boot_info b(0x4fc00000);
  Kiv::Vesa_fb *fb = nullptr;
  Unit::output_of([&] { fb = new Kiv::Vesa_fb(&b.mbi); });
  // The limit is global and is put back before the first ASSERT, which could leave the test early.
  Kiv::user_space_end = 0xffffffff;
  // The pages are held until the window exists; freed earlier, they would no longer keep the start
  // of the free memory off the boundary.
  for (void *p : held)
    pa.free(p, 0x1000);
  ASSERT_TRUE(fb->buffer());
  uint32_t const win = uint32_t(fb->buffer()->start());
  EXPECT_EQ(win % (2 * Mb), 0U);
  // Two pieces and not three, since this base has no offset. A window aligned only to 4 KB could
  // not take 2 MB pieces at all.
  EXPECT_EQ(k.pieces, (std::vector<std::pair<uint32_t, uint32_t>>{
    {piece(0x4fc00000), piece(win)}, {piece(0x4fe00000), piece(win + 2 * Mb)}}));
  uint64_t phys = 0;
  size_t n = 1;
  ASSERT_EQ(fb->buffer()->phys(0, &phys, &n), 0);
  EXPECT_EQ(phys, 0x4fc00000U);
}

// Each case spoils one input. Whatever goes wrong, the frame buffer must end without a buffer and
// without a gate, print its one error line and leave out the success line.
TEST(VesaFb, FailuresAreReported)
{
  struct { char const *what; uint32_t reserved1; uint16_t total; Msg_tag answer; uint32_t error;
           char const *text; } const cases[] = {
    {"above 4 GB", 1, 64, Msg_tag(0, 0, 1, 0), 0, "VESA video memory outside of mappable range\n"},
    {"no item", 0, 64, Msg_tag(-ZV_ENOENT, 0, 0, 0), 0, "No fpage received\n"},
    {"IPC error", 0, 64, Msg_tag(Msg_tag::Error), Zv::Ipc_error::Rcv_timeout,
     "IPC error mapping video memory\n"},
    {"no window", 0, 0xffff, Msg_tag(0, 0, 1, 0), 0, "Failed to get memory for VESA video memory\n"},
  };
  for (auto const &c : cases)
    {
      Kernel k;
      k.answer = c.answer;
      k.error = c.error;
      Boot_info b(0x4fc00000);
      // A nonzero value here puts the video memory out of reach although phys_base itself is
      // unchanged.
      b.mode.reserved1 = c.reserved1;
      // In units of 64 KB, 0xffff is 64 KB short of 4 GB, for which no window can be found.
      b.ctrl.total_memory = c.total;
      std::string out;
      // The outer capture takes standard error and the inner one standard output, so one
      // construction yields both texts.
      std::string const err = Unit::output_of([&] {
        out = Unit::output_of([&] {
          Kiv::Vesa_fb fb(&b.mbi);
          EXPECT_EQ(fb.buffer(), nullptr) << c.what;
          EXPECT_EQ(fb.obj_cap(), uint32_t(ZV_INVALID_CAP)) << c.what << ": not offered";
        });
      }, true);
      EXPECT_EQ(err, c.text) << c.what;
      EXPECT_EQ(out, "") << c.what;
    }
}

// Only the words given are written, so older ones stay in the UTCB behind them. The word count in
// the tag is what tells a short request from a complete one.
Msg_tag request(Kiv::Vesa_fb *fb, std::vector<uint32_t> const &w, long proto = ZV_PROTO_GOOS)
{
  std::copy(w.begin(), w.end(), Fake::utcb.values);
  return fb->dispatch(Msg_tag(proto, unsigned(w.size()), 0, 0),
                      uint32_t(reinterpret_cast<uintptr_t>(fb)), &Fake::utcb);
}

TEST(VesaFb, Protocol)
{
  Kernel k;
  Kiv::user_space_end = 0xffffffff;
  Boot_info b(0x4fc00000);
  Kiv::Vesa_fb *fb = nullptr;
  Unit::output_of([&] { fb = new Kiv::Vesa_fb(&b.mbi); });
  ASSERT_TRUE(fb->buffer());

  // The first word selects the operation. Buffer and view 0 are the only ones, so index 1 is out
  // of range. A refresh of view 1 gives -ZV_ERANGE and not -ZV_ENOSYS: the index is checked before
  // the operation is refused.
  struct { char const *what; std::vector<uint32_t> w; long result; } const cases[] = {
    {"empty", {}, -ZV_EMSGTOOSHORT},
    {"buffer short", {1}, -ZV_EMSGTOOSHORT},
    {"buffer 1", {1, 1}, -ZV_ERANGE},
    {"create buffer", {2, 0}, -ZV_ENOSYS},
    {"create buffer short", {2}, -ZV_EMSGTOOSHORT},
    {"delete buffer", {3}, -ZV_ENOSYS},
    {"create view", {4, 0}, -ZV_ENOSYS},
    {"delete view", {5, 0}, -ZV_ENOSYS},
    {"view short", {6}, -ZV_EMSGTOOSHORT},
    {"view 1", {6, 1}, -ZV_ERANGE},
    {"set view short", std::vector<uint32_t>(13), -ZV_EMSGTOOSHORT},
    {"set view", {7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -ZV_ENOSYS},
    {"stack short", {8, 0, 0}, -ZV_EMSGTOOSHORT},
    {"stack", {8, 0, 0, 0}, -ZV_ENOSYS},
    {"view refresh short", {9, 0, 0, 0, 0}, -ZV_EMSGTOOSHORT},
    {"view refresh", {9, 0, 0, 0, 10, 10}, -ZV_ENOSYS},
    {"view 1 refresh", {9, 1, 0, 0, 10, 10}, -ZV_ERANGE},
    {"refresh short", {10, 0, 0, 0}, -ZV_EMSGTOOSHORT},
    {"refresh", {10, 0, 0, 10, 10}, -ZV_ENOSYS},
    {"other", {11}, -ZV_ENOSYS},
  };
  for (auto const &c : cases)
    {
      std::vector<uint32_t> w = c.w;
      // The 13 words were made as zeros, so the operation is filled in here. Setting a view takes
      // 14: the operation, the index and 12 words of view information.
      if (w.size() == 13)
        w[0] = 7;
      EXPECT_EQ(request(fb, w).label(), c.result) << c.what;
    }
  // Operation 0 would succeed under the frame buffer's own protocol, so the refusal comes from the
  // protocol number alone.
  EXPECT_EQ(request(fb, {0}, ZV_PROTO_DATASPACE).label(), -ZV_EBADPROTO);

  Msg_tag t = request(fb, {0});
  ASSERT_EQ(t.label(), 0);
  ASSERT_EQ(t.words(), 8U);
  EXPECT_EQ(memcmp(Fake::utcb.values, &fb->screen(), 32), 0);
  // The comparison above would also hold for two empty structures; the width shows that the reply
  // has real content.
  EXPECT_EQ(Fake::utcb.values[0], 1280U);
  t = request(fb, {6, 0});
  // The view information is 48 bytes, 12 words, and its width stands in word 4.
  ASSERT_EQ(t.words(), 12U);
  EXPECT_EQ(memcmp(Fake::utcb.values, &fb->view(), 48), 0);
  EXPECT_EQ(Fake::utcb.values[4], 1280U);
  t = request(fb, {1, 0});
  ASSERT_EQ(t.label(), 0);
  // The buffer goes out as one capability item, which takes up the first two message words.
  EXPECT_EQ(t.items(), 1U);
  EXPECT_EQ(Fake::utcb.values[0], 8U);
  EXPECT_EQ(Fake::utcb.values[1], fb->buffer_cap() | 0x35) << "read and write";

  Fake::utcb.values[0] = 1;
  Fake::utcb.values[1] = 0;
  // The label is 0 here, so the meta answer must not depend on the address or rights in it.
  ASSERT_EQ(fb->dispatch(Msg_tag(ZV_PROTO_META, 2, 0, 0), 0, &Fake::utcb).label(), 0);
  EXPECT_EQ(Fake::utcb.values[0], uint32_t(ZV_PROTO_GOOS));
  EXPECT_STREQ(reinterpret_cast<char const *>(&Fake::utcb.values[2]), "N4Orvu5Video4GoosE");
}

}
