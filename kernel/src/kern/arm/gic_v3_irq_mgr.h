// The interrupt manager of a GICv3: numbers with bit 31 clear are the
// GIC's pins, numbers with bit 31 set the MSIs of its MSI chip.
#pragma once

#include "irq_mgr.h"

class Gic_v3_chip;
class Gic_msi_chip;

class Gic_v3_irq_mgr : public Irq_mgr
{
public:
  enum : Mword { Msi_bit = 0x80000000 };
  enum : int { E_range = -34 };

  explicit Gic_v3_irq_mgr(Gic_v3_chip *chip);

  Mword translate(Mword irq) const override { return irq; }
  Chip_pin chip_pin(Mword irq) const override;
  Mword nr_irqs() const override;
  Mword nr_msis() const override;
  // source: the device ID in the low word, the ITS's index in bits 32-39.
  int msi_info(Mword irq, Unsigned64 source, Msi_info *info) const override;

private:
  Gic_v3_chip *_chip;
  Gic_msi_chip *_msi;
};
