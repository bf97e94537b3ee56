// The kernel UART's register blocks: register n at base + (n << shift), the
// access width chosen by the shift as the board's bus wants it.
#pragma once

#include <io_register_block.h>

#include "types.h"

class Uart_regs : public Zv::Io_register_block
{
public:
  Uart_regs(Address base, unsigned char shift) : _base(base), _shift(shift) {}

  unsigned long addr(unsigned long reg) const override { return _base + (reg << _shift); }
  void delay() const override {}

protected:
  template<typename T> T volatile *at(unsigned long reg) const
  { return reinterpret_cast<T volatile *>(addr(reg)); }

private:
  Address _base;
  unsigned char _shift;
};

// reg_shift 0: every access with its own width.
class Uart_regs_native : public Uart_regs
{
public:
  using Uart_regs::Uart_regs;
  uint8_t read8(unsigned long r) const override { return *at<uint8_t>(r); }
  uint16_t read16(unsigned long r) const override { return *at<uint16_t>(r); }
  uint32_t read32(unsigned long r) const override { return *at<uint32_t>(r); }
  void write8(unsigned long r, uint8_t v) const override { *at<uint8_t>(r) = v; }
  void write16(unsigned long r, uint16_t v) const override { *at<uint16_t>(r) = v; }
  void write32(unsigned long r, uint32_t v) const override { *at<uint32_t>(r) = v; }
};

// reg_shift 1-3: every access as wide as the register slot. T is the bus
// width; a 64-bit write puts the value in the low word.
template<typename T>
class Uart_regs_wide : public Uart_regs
{
public:
  using Uart_regs::Uart_regs;
  uint8_t read8(unsigned long r) const override { return *at<T>(r); }
  uint16_t read16(unsigned long r) const override { return *at<T>(r); }
  uint32_t read32(unsigned long r) const override { return *at<T>(r); }
  void write8(unsigned long r, uint8_t v) const override { *at<T>(r) = v; }
  void write16(unsigned long r, uint16_t v) const override { *at<T>(r) = v; }
  void write32(unsigned long r, uint32_t v) const override { *at<T>(r) = v; }
};

typedef Uart_regs_wide<uint16_t> Uart_regs_16;
typedef Uart_regs_wide<uint32_t> Uart_regs_32;
typedef Uart_regs_wide<uint64_t> Uart_regs_64;
