/*
 * Moves a vCPU's interrupt state between the GICH registers and a Vgic_state record, with Hcr_en
 * as the gate: without it save leaves the record alone, and load writes the control register at
 * most.
 */
#include "vgic_v2.h"

#include "proc.h"
#include "snapshot.h"

bool Vgic_v2::save(Zv::Vgic_state *s)
{
  Unsigned32 const hcr = _gich->read32(GICH_HCR);
  if (!(hcr & Zv::Vgic_state::Hcr_en))
    return false;
  s->hcr = hcr;
  s->vmcr = _gich->read32(GICH_VMCR);
  s->misr = _gich->read32(GICH_MISR);
  s->eisr = _gich->read32(GICH_EISR0);
  s->elrsr = _gich->read32(GICH_ELRSR0) & Elrsr_used;
  for (unsigned i = 0; i < Nr_list_regs; ++i)
    s->lr[i] = _gich->read32(GICH_LR0 + 4 * i);
  s->apr[0] = _gich->read32(GICH_APR);
  return true;
}

void Vgic_v2::load(Zv::Vgic_state const *shared, bool force)
{
  // The record may change during the load, so the check of Hcr_en and the writes below all use
  // this one copy.
  Zv::Vgic_state const s = snapshot(shared);
  if (!(s.hcr & Zv::Vgic_state::Hcr_en))
    {
      if (force)
        _gich->write32(GICH_HCR, s.hcr);
      return;
    }
  _gich->write32(GICH_VMCR, s.vmcr);
  _gich->write32(GICH_APR, s.apr[0]);
  for (unsigned i = 0; i < Nr_list_regs; ++i)
    _gich->write32(GICH_LR0 + 4 * i, user_lr(s.lr[i]));
  _gich->write32(GICH_HCR, s.hcr);
  Proc::dsb();
}

void Vgic_v2::disable() { _gich->write32(GICH_HCR, 0); }

void Vgic_v2::setup_state(Zv::Vgic_state *s)
{ setup_from_vtr(s, _gich->read32(GICH_VTR)); }
