// ARM PL011 UART, polled.
#pragma once

#include "uart_base.h"

namespace Zv {

class Uart_pl011 : public Uart
{
public:
  enum { Default_baud = 115200 };

  // freq: the reference clock in Hz; 0 never programs the baud rate.
  explicit Uart_pl011(unsigned freq) : _freq(freq) {}

  bool startup(Io_register_block const *regs) override;
  void shutdown() override;
  bool change_mode(unsigned mode, unsigned rate) override;
  int get_char(bool blocking = true) const override;
  int char_avail() const override;
  int write(char const *text, unsigned long count, bool blocking = true) const override;
  bool enable_rx_irq(bool enable) override;

  bool tx_avail() const;

  // Byte offsets, used as register numbers; a block with shift 0 adds them to its base unchanged.
  enum Reg : unsigned long
  {
    DR = 0x00, ECR = 0x04, FR = 0x18, IBRD = 0x24, FBRD = 0x28,
    LCR_H = 0x2c, CR = 0x30, IMSC = 0x38, ICR = 0x44,
  };
  enum : uint32_t
  {
    FR_BUSY = 0x08, FR_RXFE = 0x10, FR_TXFF = 0x20,
    // The second value adds bit 4, the FIFO enable: startup leaves the FIFOs off, change_mode
    // turns them on.
    LCR_H_8N1 = 0x60, LCR_H_8N1_FIFO = 0x70,
    CR_ENABLE = 0x301,              // UART, transmitter and receiver
    IMSC_RX = 0x10, IMSC_RT = 0x40,
    // Bounds the FR polls of each wait in the transmit path; a blocking get_char does not use it.
    Poll_limit = 3000001,
  };

private:
  void set_rate(unsigned baud) const;
  void wait_tx_done() const;

  unsigned _freq;
};

}
