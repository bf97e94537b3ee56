// QEMU's ramfb display: a linear frame buffer in RAM whose address and
// format go to the firmware-configuration file "etc/ramfb", described to
// the root task by the boot information's frame-buffer records.
#pragma once

#include <stdint.h>

struct zvutil_zvmod_info;

// All fields big-endian.
struct __attribute__((packed)) Ramfb_cfg
{
  uint64_t addr;
  uint32_t fourcc;
  uint32_t flags;
  uint32_t width;
  uint32_t height;
  uint32_t stride;
};
static_assert(sizeof(Ramfb_cfg) == 28);

struct Fb_resolution
{
  unsigned width, height;
};

// The resolution from its configuration file.
inline constexpr char Fb_resolution_file[] = "opt/org.zelkor/fb_res";

// "<width>x<height>"; the default without an "x". Each side is clamped to
// what the display takes, so that the size neither wraps nor is 0 and the
// scan line and size fit the 16-bit fields of the records.
Fb_resolution parse_fb_resolution(char const *text);

// Whether the boot information now describes a frame buffer.
bool setup_ramfb(zvutil_zvmod_info *mbi);
