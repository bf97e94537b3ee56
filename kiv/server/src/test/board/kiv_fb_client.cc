// The board-test client of kiv's frame buffer, started by kiv in the
// place of the per-task runtime. It finds "vesa" among its named
// capabilities by its interface, reads the screen and view information,
// attaches the static buffer in its own region map and draws the pattern
// that the board test finds in a picture of the display; then it asks a
// physical DMA space for the device addresses of the buffer and of the
// kernel info page, which the test compares with the physical ones. One
// line per case, ending with "KT: done <passed>/<cases>"; without a frame
// buffer "KT: no frame buffer" first.

#include <stdint.h>
#include <string.h>

#include <zv/cap_selector.h>
#include <zv/dataspace_protocol.h>
#include <zv/error_codes.h>
#include <zv/goos_protocol.h>
#include <zv/invoke.h>
#include <zv/protocols.h>
#include <zv/rm_protocol.h>

#include "board_client.h"
#include "ktest_out.h"

using namespace Ktest;

namespace {

using Zv::Msg_tag;

// Where created objects arrive.
constexpr uint32_t Buffer = 0x30000, Space = 0x31000;

char const goos_name[] = "N4Orvu5Video4GoosE";
char const ds_name[] = "N4Orvu9DataspaceE";

Zv::Utcb *u() { return Zv::utcb(); }

uint32_t mem, fb, kip;
Zv::Goos::Screen_info screen;
Zv::Goos::View_info view;

long goos(uint32_t op, uint32_t arg, unsigned words = 2, unsigned *reply_words = nullptr)
{
  u()->values[0] = op;
  u()->values[1] = arg;
  return Kt::ask(fb, Msg_tag(ZV_PROTO_GOOS, words, 0, 0), Zv::Timeouts_never, reply_words);
}

// Screen and view agree on the size and the pixel layout; other views
// and changes are refused.
bool screen_and_view()
{
  unsigned w = 0;
  if (goos(Zv::Goos::Op_info, 0, 1, &w) || w != sizeof(screen) / 4)
    return false;
  memcpy(&screen, u()->values, sizeof(screen));
  if (goos(Zv::Goos::Op_view_info, 0, 2, &w) || w != sizeof(view) / 4)
    return false;
  memcpy(&view, u()->values, sizeof(view));
  out << "KT: screen " << screen.width << "x" << screen.height << " bytes per pixel "
      << unsigned(screen.pixel.bytes_per_pixel) << " line " << view.bytes_per_line << "\n";
  return screen.width == view.width && screen.height == view.height
         && !memcmp(&screen.pixel, &view.pixel, sizeof(screen.pixel))
         && screen.pixel.bytes_per_pixel == 4
         && goos(Zv::Goos::Op_view_info, 1) == -ZV_ERANGE
         && goos(Zv::Goos::Op_get_static_buffer, 1) == -ZV_ERANGE
         && goos(Zv::Goos::Op_refresh, 0, 5) == -ZV_ENOSYS
         && goos(Zv::Goos::Op_create_view, 0) == -ZV_ENOSYS;
}

// The pattern of the board tests: red x, green y, blue the high nibbles.
uint32_t pixel(uint32_t x, uint32_t y)
{
  Zv::Goos::Pixel_info const &p = screen.pixel;
  return (x & 0xff) << p.red_shift | (y & 0xff) << p.green_shift
         | ((x >> 8 & 0xf) << 4 | (y >> 8 & 0xf)) << p.blue_shift;
}

bool draw()
{
  u()->buf_desc = 0;
  u()->buffers[0] = Buffer | ZV_RCV_ITEM_SINGLE_CAP;
  if (goos(Zv::Goos::Op_get_static_buffer, 0))
    return false;
  u()->values[0] = Zv::Ds::Op_info;
  if (Kt::ask(Buffer, Msg_tag(ZV_PROTO_DATASPACE, 1, 0, 0)))
    return false;
  uint32_t const size = u()->values[0];
  uint32_t at = 0;
  if (size < view.buffer_offset + view.bytes_per_line * view.height
      || Kt::rm_attach(Kt::Own_rm, &at, size, uint32_t(ZV_FPAGE_RW) | Zv::Rm::Search, Buffer, 0, 21))
    return false;
  for (uint32_t y = 0; y < view.height; ++y)
    {
      auto *row = reinterpret_cast<uint32_t volatile *>(at + view.buffer_offset
                                                         + y * view.bytes_per_line);
      for (uint32_t x = 0; x < view.width; ++x)
        row[x] = pixel(x, y);
    }
  Zv::mem_op(0, at, at + size);
  out << "KT: pattern drawn\n";
  return true;
}

// Through a physical DMA space the buffer and the kernel info page show
// their physical addresses.
bool device_addresses()
{
  uint32_t dev_fb = 0, dev_kip = 0, mapped = 0;
  if (Kt::create_object(mem, Space, ZV_PROTO_DMA_SPACE_USER) || Kt::dma_associate(Space, 0)
      || Kt::dma_map(Space, Buffer, view.buffer_offset, 0x1000, &dev_fb, &mapped)
      || mapped != 0x1000 || Kt::dma_map(Space, kip, 0, 0x1000, &dev_kip))
    return false;
  out << "KT: frame buffer at device address " << Hex{dev_fb} << "\n";
  out << "KT: kernel info page at device address " << Hex{dev_kip} << "\n";
  return Kt::dma_unmap(Space, dev_fb) == 0 && Kt::dma_unmap(Space, dev_kip) == 0;
}

Kt::Case const cases[] = {
  {"screen and view", screen_and_view},
  {"draw", draw},
  {"device addresses", device_addresses},
};

}

int main(uint32_t)
{
  init_out();
  out << "KT: start\n";
  mem = Kt::mem_alloc();
  fb = Kt::find_named(goos_name);
  kip = Kt::find_named(ds_name);
  if (!fb)
    {
      out << "KT: no frame buffer\n";
      Kt::done(check("no frame buffer, the rest there", mem && kip), 1);
    }
  unsigned passed = check("find the objects", mem && kip);
  if (passed)
    passed += Kt::run_cases(cases);
  Kt::done(passed, 1 + sizeof(cases) / sizeof(cases[0]));
}
