// The interrupt manager: global interrupt numbers, as the rest of the
// kernel and user level name interrupts, to the pins of the chips.
#pragma once

#include "types.h"

class Irq_line;
class Pin_table_chip;

class Irq_mgr
{
public:
  struct Chip_pin
  {
    Pin_table_chip *chip;        // null: no such interrupt
    Mword pin;
  };

  // Where a message-signalled interrupt is to be written.
  struct Msi_info
  {
    Unsigned64 addr;
    Unsigned32 data;
  };

  enum : int { E_nosys = -38 };

  // A platform's number for an interrupt into the global number.
  virtual Mword translate(Mword irq) const = 0;
  // No range check: attach refuses pins out of range.
  virtual Chip_pin chip_pin(Mword irq) const = 0;
  virtual Mword nr_irqs() const = 0;
  virtual Mword nr_msis() const = 0;
  // 0 or more with info filled in, else a negative error.
  virtual int msi_info(Mword irq, Unsigned64 source, Msi_info *info) const = 0;
  // Routes the interrupt to a CPU.
  virtual void set_cpu(Mword irq, unsigned cpu);

  // Attaches line at the interrupt's pin; false when there is no chip or
  // the chip refuses the pin.
  bool alloc(Irq_line *line, Mword irq, bool init);
  // The same for an interrupt of which every CPU has its own (an IPI or a
  // CPU's private timer): the line goes into cpu's row of the chip, so each
  // CPU binds its own line. With init call it on cpu itself, since masking
  // reaches the calling CPU's copy of the pin.
  bool alloc_percpu(unsigned cpu, Irq_line *line, Mword irq, bool init);

  // The kernel's one manager; null until the interrupt controller is set up.
  static Irq_mgr *mgr;

protected:
  constexpr Irq_mgr() = default;
  // The manager lives until the machine stops.
  ~Irq_mgr() = default;
};
