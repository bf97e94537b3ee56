/*
 * Drives the UART by polling its flag register through the register block that startup or attach
 * stored. That block must be set before any other call. Waits for the transmitter are bounded,
 * while a blocking read waits as long as it takes.
 */
#include "uart_pl011.h"

namespace Zv {

bool Uart_pl011::startup(Io_register_block const *regs)
{
  _regs = regs;
  _regs->write32(CR, CR_ENABLE);
  if (_freq)
    set_rate(Default_baud);
  _regs->write32(LCR_H, LCR_H_8N1);
  _regs->write32(IMSC, 0);
  wait_tx_done();
  return true;
}

void Uart_pl011::shutdown()
{
  _regs->write32(IMSC, 0);
  _regs->write32(ICR, 0xffff);
  _regs->write32(CR, 0);
}

void Uart_pl011::set_rate(unsigned baud) const
{
  // The divisor in 1/64 steps: integer part above, fraction below.
  unsigned divisor = (_freq * 4) / baud;
  // 23990400 Hz at 115200 baud gives 833, so 1 goes to FBRD and 13 to IBRD. The PL011 takes both
  // over only with the next write to LCR_H, which therefore has to follow.
  _regs->write32(FBRD, divisor & 0x3f);
  _regs->write32(IBRD, divisor >> 6);
}

bool Uart_pl011::change_mode(unsigned, unsigned rate)
{
  uint32_t cr = _regs->read32(CR);
  _regs->write32(CR, 0);
  if (_freq)
    set_rate(rate);
  _regs->write32(LCR_H, LCR_H_8N1_FIFO);
  _regs->write32(CR, cr);
  return true;
}

bool Uart_pl011::enable_rx_irq(bool enable)
{
  // Clear everything pending but receive and receive time-out.
  _regs->write32(ICR, 0xffaf);
  _regs->write32(ECR, 0xff);
  uint32_t imsc = _regs->read32(IMSC);
  _regs->write32(IMSC, enable ? imsc | (IMSC_RX | IMSC_RT) : imsc & ~(IMSC_RX | IMSC_RT));
  return true;
}

int Uart_pl011::char_avail() const
{ return !(_regs->read32(FR) & FR_RXFE); }

bool Uart_pl011::tx_avail() const
{ return !(_regs->read32(FR) & FR_TXFF); }

int Uart_pl011::get_char(bool blocking) const
{
  while (!char_avail())
    if (!blocking)
      return -1;

  int c = _regs->read32(DR);
  _regs->write32(ECR, 0xff);
  return c;
}

int Uart_pl011::write(char const *text, unsigned long count, bool blocking) const
{
  for (unsigned long i = 0; i < count; ++i)
    {
      if (!blocking && !tx_avail())
        return i;
      // When the limit runs out the byte is written regardless, so a stuck transmitter costs
      // output but does not hang the caller.
      for (unsigned n = 0; n < Poll_limit && !tx_avail(); ++n)
        ;
      _regs->write32(DR, static_cast<unsigned char>(text[i]));
    }
  if (blocking)
    wait_tx_done();
  return count;
}

void Uart_pl011::wait_tx_done() const
{
  for (unsigned n = 0; n < Poll_limit && (_regs->read32(FR) & FR_BUSY); ++n)
    ;
}

}
