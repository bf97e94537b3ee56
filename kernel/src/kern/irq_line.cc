/*
 * Calls the chip's mask or unmask only when the enable bit really changes; ack is always
 * forwarded.
 */
#include "irq_line.h"

void Irq_line::mask()
{
  if (clear_enabled())
    _chip->mask(_pin);
}

void Irq_line::unmask()
{
  if (!set_enabled())
    _chip->unmask(_pin);
}

void Irq_line::ack() { _chip->ack(_pin); }
