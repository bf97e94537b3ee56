// The boot information: built by the boot loader for the root task and
// reached through the kernel info page's user_ptr.
#pragma once

#include <stdint.h>

struct zvutil_zvmod_info
{
  enum : uint64_t { Flag_vbe = 0x800 };
  uint64_t flags;
  uint64_t cmdline;
  uint64_t mods_addr;
  uint32_t mods_count;
  uint32_t _pad;
  uint64_t vbe_ctrl_info;
  uint64_t vbe_mode_info;
};

struct zvutil_zvmod_mod
{
  uint64_t flags;                 // the module's kind
  uint64_t mod_start;
  uint64_t mod_end;               // one past the last byte
  uint64_t cmdline;
};

// The frame buffer, in the layouts of the VESA BIOS Extensions'
// controller-information and mode-information blocks.
struct __attribute__((packed)) zvutil_mb_vbe_ctrl_t
{
  uint8_t signature[4];
  uint16_t version;
  uint32_t oem_string;
  uint32_t capabilities;
  uint32_t video_mode;
  uint16_t total_memory;          // in 64 KB units
  uint8_t _rest[492];
};

struct __attribute__((packed)) zvutil_mb_vbe_mode_t
{
  uint16_t mode_attributes;
  uint8_t win_a_attributes, win_b_attributes;
  uint16_t win_granularity, win_size, win_a_segment, win_b_segment;
  uint32_t win_func;
  uint16_t bytes_per_scanline;
  uint16_t x_resolution;
  uint16_t y_resolution;
  uint8_t x_char_size, y_char_size, number_of_planes;
  uint8_t bits_per_pixel;
  uint8_t number_of_banks, memory_model, bank_size, number_of_image_pages;
  uint8_t reserved0;
  uint8_t red_mask_size, red_field_position;
  uint8_t green_mask_size, green_field_position;
  uint8_t blue_mask_size, blue_field_position;
  uint8_t rsvd_mask_size, rsvd_field_position;
  uint8_t direct_color_mode_info;
  uint32_t phys_base;
  uint32_t reserved1;
  uint8_t _rest[208];
};

static_assert(sizeof(zvutil_zvmod_info) == 48);
static_assert(sizeof(zvutil_zvmod_mod) == 32);
static_assert(sizeof(zvutil_mb_vbe_ctrl_t) == 512);
static_assert(__builtin_offsetof(zvutil_mb_vbe_ctrl_t, total_memory) == 18);
static_assert(sizeof(zvutil_mb_vbe_mode_t) == 256);
static_assert(__builtin_offsetof(zvutil_mb_vbe_mode_t, bytes_per_scanline) == 16);
static_assert(__builtin_offsetof(zvutil_mb_vbe_mode_t, bits_per_pixel) == 25);
static_assert(__builtin_offsetof(zvutil_mb_vbe_mode_t, red_mask_size) == 31);
static_assert(__builtin_offsetof(zvutil_mb_vbe_mode_t, blue_field_position) == 36);
static_assert(__builtin_offsetof(zvutil_mb_vbe_mode_t, phys_base) == 40);
static_assert(__builtin_offsetof(zvutil_mb_vbe_mode_t, reserved1) == 44);
