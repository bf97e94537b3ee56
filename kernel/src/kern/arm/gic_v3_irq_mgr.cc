/*
 * Splits interrupt numbers between the GIC and its MSI chip by bit 31, which is stripped before a
 * pin is used: 0x80000009 is MSI pin 9.
 */
#include "gic_v3_irq_mgr.h"

#include "gic_msi_chip.h"
#include "gic_v3.h"

Gic_v3_irq_mgr::Gic_v3_irq_mgr(Gic_v3_chip *chip) : _chip(chip), _msi(chip->msi_chip()) {}

Irq_mgr::Chip_pin Gic_v3_irq_mgr::chip_pin(Mword irq) const
{
  if (!(irq & Msi_bit))
    return Chip_pin{_chip, irq};
  // _msi is null on a GIC without LPIs, so the returned chip can be null.
  return Chip_pin{_msi, irq & ~Msi_bit};
}

Mword Gic_v3_irq_mgr::nr_irqs() const { return _chip->nr_irqs(); }

Mword Gic_v3_irq_mgr::nr_msis() const { return _msi ? _msi->nr_irqs() : 0; }

int Gic_v3_irq_mgr::msi_info(Mword irq, Unsigned64 source, Msi_info *info) const
{
  if (!(irq & Msi_bit) || !_msi)
    return E_range;
  return _msi->msi_info(irq & ~Msi_bit, Unsigned32(source), (source >> 32) & 0xff, info);
}
