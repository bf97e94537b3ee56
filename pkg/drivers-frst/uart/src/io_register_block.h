// Register access of a device: the driver names registers by number, the
// block decides where and how they are reached.
#pragma once

#include <stdint.h>

namespace Zv {

class Io_register_block
{
public:
  virtual uint8_t read8(unsigned long reg) const = 0;
  virtual uint16_t read16(unsigned long reg) const = 0;
  virtual uint32_t read32(unsigned long reg) const = 0;
  virtual void write8(unsigned long reg, uint8_t value) const = 0;
  virtual void write16(unsigned long reg, uint16_t value) const = 0;
  virtual void write32(unsigned long reg, uint32_t value) const = 0;
  virtual unsigned long addr(unsigned long reg) const = 0;
  virtual void delay() const = 0;
  virtual ~Io_register_block() = default;
};

// Memory-mapped registers: register r at base + (r << shift); a shift of
// 32 or more puts every register at base.
class Io_register_block_mmio : public Io_register_block
{
public:
  Io_register_block_mmio(unsigned long base, unsigned char shift = 0)
  : _base(base), _shift(shift)
  {}

  uint8_t read8(unsigned long reg) const override
  { return *reinterpret_cast<uint8_t volatile *>(addr(reg)); }
  uint16_t read16(unsigned long reg) const override
  { return *reinterpret_cast<uint16_t volatile *>(addr(reg)); }
  uint32_t read32(unsigned long reg) const override
  { return *reinterpret_cast<uint32_t volatile *>(addr(reg)); }
  void write8(unsigned long reg, uint8_t v) const override
  { *reinterpret_cast<uint8_t volatile *>(addr(reg)) = v; }
  void write16(unsigned long reg, uint16_t v) const override
  { *reinterpret_cast<uint16_t volatile *>(addr(reg)) = v; }
  void write32(unsigned long reg, uint32_t v) const override
  { *reinterpret_cast<uint32_t volatile *>(addr(reg)) = v; }
  unsigned long addr(unsigned long reg) const override
  { return _shift >= 32 ? _base : _base + (reg << _shift); }
  void delay() const override {}

private:
  unsigned long _base;
  unsigned char _shift;
};

}
