// The serial-port driver interface of the boot loader's and the kernel's
// consoles.
#pragma once

#include "io_register_block.h"

namespace Zv {

class Uart
{
public:
  enum : unsigned { Unset = ~0U };

  virtual bool startup(Io_register_block const *regs) = 0;
  virtual ~Uart() = default;
  virtual void shutdown() = 0;
  virtual bool change_mode(unsigned mode, unsigned rate) = 0;
  // The received byte with its error bits, or -1 when none waits and the
  // call does not block.
  virtual int get_char(bool blocking = true) const = 0;
  virtual int char_avail() const = 0;
  virtual int write(char const *text, unsigned long count, bool blocking = true) const = 0;
  virtual void irq_ack() {}
  virtual bool enable_rx_irq(bool enable) = 0;

  Io_register_block const *regs() const { return _regs; }
  // Uses a port that another program has set up, leaving its settings.
  void attach(Io_register_block const *regs) { _regs = regs; }

protected:
  unsigned _mode = Unset;
  unsigned _rate = Unset;
  Io_register_block const *_regs = nullptr;
};

}
