// QEMU's firmware-configuration device: items chosen by a selector and
// moved by DMA, named files found through its file directory.
#pragma once

#include <stdint.h>

namespace Zv { class Io_register_block; }

// All fields big-endian, as the device reads and writes them.
struct Fw_cfg_dma_access
{
  uint32_t control;
  uint32_t length;
  uint64_t address;
};
static_assert(sizeof(Fw_cfg_dma_access) == 16);

struct Fw_cfg_file
{
  uint32_t size;
  uint16_t select;
  uint16_t reserved;
  char name[56];
};
static_assert(sizeof(Fw_cfg_file) == 64);

class Fw_cfg
{
public:
  enum Fw_cfg_item_slectors : uint16_t
  {
    Fw_cfg_signature = 0,
    Fw_cfg_if_version = 1,
    Fw_cfg_uuid = 2,
    Fw_cfg_file_dir = 0x19,
    Fw_cfg_dynamic_start = 0x20,
  };

  // Register offsets from the base.
  enum : unsigned long { Reg_selector = 8, Reg_dma_high = 16, Reg_dma_low = 20 };

  // Control word of a DMA descriptor; the device leaves 0 when done.
  enum : uint32_t { Dma_error = 1, Dma_read = 2, Dma_skip = 4, Dma_write = 0x10 };
  // Interface version bits.
  enum : uint32_t { If_dma = 2 };

  static bool init_mmio(unsigned long base);
  // Any register block will do; unit tests bring a fake device.
  static bool init(Zv::Io_register_block const *regs);
  static bool is_present() { return _fw_cfg_present; }

  static void select(uint16_t selector);
  static void read_bytes(uint32_t size, void *buf);
  static void write_bytes(uint32_t size, void const *buf);
  static void skip_bytes(uint32_t size);

  static bool find_file(char const *name, uint16_t *selector, uint32_t *size);
  // Selects the file; its size, 0 when there is none.
  static uint32_t select_file(char const *name);

private:
  static void dma_transfer(uint32_t control, uint32_t size, void *buf);
  static void check_present();

  static bool _fw_cfg_present;
  static Zv::Io_register_block const *_regs;
};
