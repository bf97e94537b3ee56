// Unit tests: a firmware-configuration device behind a register block. It
// serves its items from memory, does each DMA transfer at the doorbell
// write and records the descriptors it was given.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "io_register_block.h"

// It knows the device's protocol on its own, not from the driver's names.
struct Fake_fw_cfg : Zv::Io_register_block
{
  enum : unsigned long { Selector = 8, Dma_low = 20 };
  enum : uint32_t { Error = 1, Read = 2, Skip = 4, Write = 0x10 };
  enum : uint16_t { Signature = 0, If_version = 1, File_dir = 0x19 };

  struct Transfer { uint32_t control, length; uint16_t item; };
  struct Item { std::vector<uint8_t> data; bool writable = false; };

  // A device with the signature, the interface version (DMA) and an empty
  // file directory.
  Fake_fw_cfg();

  // Adds a file (selector from 0x20 on) to the directory; its selector.
  uint16_t add_file(std::string const &name, std::vector<uint8_t> data, bool writable = false);
  uint16_t add_text(std::string const &name, std::string const &text)
  { return add_file(name, std::vector<uint8_t>(text.begin(), text.end())); }

  std::map<uint16_t, Item> items;
  std::vector<Transfer> transfers;
  std::vector<uint16_t> selected;       // raw values of the selector register
  bool fail = false;                    // every transfer answers the error bit

  uint8_t read8(unsigned long) const override { return 0; }
  uint16_t read16(unsigned long) const override { return 0; }
  uint32_t read32(unsigned long) const override { return 0; }
  void write8(unsigned long, uint8_t) const override { unexpected = true; }
  void write16(unsigned long reg, uint16_t v) const override;
  void write32(unsigned long reg, uint32_t v) const override;
  unsigned long addr(unsigned long reg) const override { return reg; }
  void delay() const override {}

  mutable bool unexpected = false;      // a write the driver never makes

private:
  void transfer(uint32_t descriptor);

  uint16_t _item = 0;
  uint32_t _offset = 0;
  uint16_t _next_file = 0x20;
};
