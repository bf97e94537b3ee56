/*
 * Places a frame buffer in RAM, hands it to the display device and describes it in the boot
 * information. setup_ramfb picks the resolution, reserves and clears the memory, writes the
 * big-endian configuration and last fills the VBE records that `mbi` points to. Fw_cfg must be
 * initialised and mem_manager must search the same `regions` that this code adds to, since each
 * reservation has to be visible to the next search.
 */
#include "ramfb.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zv/boot_info.h>

#include "fw_cfg.h"
#include "region.h"
#include "support.h"

namespace {

enum : unsigned
{
  Default_width = 1280, Default_height = 720,
  // The range QEMU's display accepts.
  Min_side = 16, Max_width = 16000, Max_height = 12000,
  Bytes_per_pixel = 4,
  Fourcc_xrgb8888 = 0x34325258,
  Resolution_text_max = 32,
  Vbe_block_size = sizeof(zvutil_mb_vbe_ctrl_t) + sizeof(zvutil_mb_vbe_mode_t),
};

enum : unsigned long { Fb_align_shift = 21, Fb_align = 1UL << Fb_align_shift };

// Blanks, then digits only: no sign, and an overflow saturates (strtoul's
// ULONG_MAX).
unsigned long decimal(char const *s)
{
  s += strspn(s, " \t");
  // The digit test comes first because strtoul would itself take a sign or a newline; a side that
  // does not start with a digit counts as 0.
  return isdigit(static_cast<unsigned char>(*s)) ? strtoul(s, nullptr, 10) : 0;
}

// Compares before narrowing: 4294967296 gives the maximum, where a cast to unsigned first would
// leave 0.
unsigned clamp(unsigned long v, unsigned max)
{
  unsigned const min = Min_side;
  return v < min ? min : v > max ? max : v;
}

Fb_resolution configured_resolution()
{
  uint32_t size = Fw_cfg::select_file(Fb_resolution_file);
  if (!size)
    return {Default_width, Default_height};
  // The file's text need not end in a NUL.
  char text[Resolution_text_max + 1];
  // Longer text is cut, not refused; the buffer has one byte more for the terminator.
  if (size > Resolution_text_max)
    size = Resolution_text_max;
  Fw_cfg::read_bytes(size, text);
  text[size] = 0;
  return parse_fb_resolution(text);
}

void fill_vbe(zvutil_zvmod_info *mbi, unsigned long block, unsigned long fb,
              unsigned long fb_size, Fb_resolution res)
{
  memset(reinterpret_cast<void *>(block), 0, Vbe_block_size);
  auto *ctrl = reinterpret_cast<zvutil_mb_vbe_ctrl_t *>(block);
  auto *mode = reinterpret_cast<zvutil_mb_vbe_mode_t *>(block + sizeof(*ctrl));
  ctrl->total_memory = fb_size >> 16;
  mode->bytes_per_scanline = res.width * Bytes_per_pixel;
  mode->x_resolution = res.width;
  mode->y_resolution = res.height;
  mode->bits_per_pixel = Bytes_per_pixel * 8;
  // Blue lies in the lowest byte and red in the third, matching the pixel format announced to the
  // device.
  mode->red_mask_size = 8;
  mode->red_field_position = 16;
  mode->green_mask_size = 8;
  mode->green_field_position = 8;
  mode->blue_mask_size = 8;
  mode->blue_field_position = 0;
  mode->phys_base = fb;
  mode->reserved1 = 0;

  mbi->vbe_ctrl_info = block;
  mbi->vbe_mode_info = block + sizeof(*ctrl);
  mbi->flags |= zvutil_zvmod_info::Flag_vbe;
}

}

Fb_resolution parse_fb_resolution(char const *text)
{
  char const *x = strchr(text, 'x');
  if (!x)
    return {Default_width, Default_height};
  return {clamp(decimal(text), Max_width), clamp(decimal(x + 1), Max_height)};
}

bool setup_ramfb(zvutil_zvmod_info *mbi)
{
  uint16_t cfg_item;
  uint32_t cfg_size;
  if (!Fw_cfg::is_present() || !Fw_cfg::find_file("etc/ramfb", &cfg_item, &cfg_size))
    return false;
  if (cfg_size != sizeof(Ramfb_cfg))
    {
      printf("  ramfb: Invalid config size.\n");
      return false;
    }

  Fb_resolution const res = configured_resolution();
  printf("  ramfb: Resolution configured to %ux%u.\n", res.width, res.height);

  // Within the clamp this neither wraps nor overflows the records' field;
  // RAM lies below 4 GB.
  unsigned long const size = (res.width * res.height * Bytes_per_pixel + Fb_align - 1)
                             & ~(Fb_align - 1);
  unsigned long const fb = mem_manager->find_free_ram_rev(size, 0, ~0ULL, Fb_align_shift);
  if (!fb)
    panic("fatal: could not allocate memory for frame buffer.\n");
  // Entered before the next search, which would otherwise see this RAM as free.
  regions.add(Region::start_size(fb, size, ".fb", Region::Arch));
  // Cleared before the device learns the address, so that it does not show old memory contents.
  memset(reinterpret_cast<void *>(fb), 0, size);

  Ramfb_cfg cfg;
  cfg.addr = __builtin_bswap64(fb);
  cfg.fourcc = __builtin_bswap32(Fourcc_xrgb8888);
  cfg.flags = 0;
  cfg.width = __builtin_bswap32(res.width);
  cfg.height = __builtin_bswap32(res.height);
  cfg.stride = __builtin_bswap32(res.width * Bytes_per_pixel);
  // configured_resolution has selected another file since find_file, so the display's item is
  // selected again before the write.
  Fw_cfg::select(cfg_item);
  Fw_cfg::write_bytes(sizeof(cfg), &cfg);

  // From here a failure leaves the display configured and .fb reserved, but mbi untouched.
  unsigned long const vbe = mem_manager->find_free_ram(Vbe_block_size, 0, ~0ULL, 12);
  if (!vbe)
    {
      printf("  ramfb: Unable to reserve region to hold VBE config.\n");
      return false;
    }
  regions.add(Region::start_size(vbe, Vbe_block_size, ".vbe", Region::Root, 6));
  fill_vbe(mbi, vbe, fb, size, res);
  return true;
}
