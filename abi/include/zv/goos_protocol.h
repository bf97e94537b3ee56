// The graphics-output protocol (label 0x4003): MR0 is the operation. A
// screen has buffers (dataspaces of video memory) and views onto them.
#pragma once

#include <stdint.h>

namespace Zv { namespace Goos {

enum : uint32_t
{
  Op_info = 0,                  // the Screen_info
  Op_get_static_buffer = 1,     // buffer index: the buffer's dataspace as item
  Op_create_buffer = 2,
  Op_delete_buffer = 3,
  Op_create_view = 4,
  Op_delete_view = 5,
  Op_view_info = 6,             // view index: the View_info
  Op_view_set_info = 7,
  Op_view_stack = 8,
  Op_view_refresh = 9,          // view index, x, y, width, height
  Op_refresh = 10,              // x, y, width, height
};

// Where the colours lie in a pixel; three words.
struct Pixel_info
{
  uint8_t red_size, red_shift, green_size, green_shift;
  uint8_t blue_size, blue_shift, _pad0[2];
  uint8_t bytes_per_pixel, _pad1[3];
};

struct Screen_info
{
  uint32_t width, height;
  uint32_t flags;               // 1
  uint32_t _reserved[2];
  Pixel_info pixel;
};

struct View_info
{
  uint32_t _reserved0[4];
  uint32_t width, height;
  uint32_t buffer_offset;       // of the view's first pixel in its buffer
  uint32_t bytes_per_line;
  Pixel_info pixel;
  uint32_t _reserved1;
};

static_assert(sizeof(Pixel_info) == 12);
static_assert(sizeof(Screen_info) == 32);
static_assert(sizeof(View_info) == 48);

}}
