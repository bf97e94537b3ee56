/*
 * Works on the ICH registers of the calling CPU, so save, load and disable must run on the CPU
 * whose interface is meant. A 64-bit list register takes two words of the record, low word first;
 * active-priority registers go in _aprs pairs.
 */
#include "vgic_v3.h"

#include "gic_v3_cpuif.h"
#include "snapshot.h"

using namespace Gic_v3_cpuif;

Vgic_v3::Vgic_v3() : _aprs(Vtr{ich_vtr()}.apr_count()) {}

bool Vgic_v3::save(Zv::Vgic_state *s)
{
  Unsigned32 const hcr = ich_hcr();
  if (!(hcr & Zv::Vgic_state::Hcr_en))
    return false;
  s->hcr = hcr;
  s->vmcr = ich_vmcr();
  s->misr = ich_misr();
  s->eisr = ich_eisr();
  s->elrsr = ich_elrsr() & ((1U << Nr_list_regs) - 1);
  for (unsigned i = 0; i < Nr_list_regs; ++i)
    {
      Unsigned64 const lr = ich_lr(i);
      s->lr[2 * i] = Unsigned32(lr);
      s->lr[2 * i + 1] = Unsigned32(lr >> 32);
    }
  for (unsigned i = 0; i < _aprs; ++i)
    {
      s->apr[2 * i] = ich_ap0r(i);
      s->apr[2 * i + 1] = ich_ap1r(i);
    }
  return true;
}

void Vgic_v3::load(Zv::Vgic_state const *shared, bool force)
{
  // Both the check and the writes use this copy, as the record may change meanwhile.
  Zv::Vgic_state const s = snapshot(shared);
  if (!(s.hcr & Zv::Vgic_state::Hcr_en))
    {
      if (force)
        set_ich_hcr(s.hcr);
      return;
    }
  set_ich_vmcr(s.vmcr);
  for (unsigned i = 0; i < _aprs; ++i)
    {
      set_ich_ap0r(i, s.apr[2 * i]);
      set_ich_ap1r(i, s.apr[2 * i + 1]);
    }
  // Only the high word can hold a hardware link, so user_lrc filters that word alone.
  for (unsigned i = 0; i < Nr_list_regs; ++i)
    set_ich_lr(i, Unsigned64(user_lrc(s.lr[2 * i + 1])) << 32 | s.lr[2 * i]);
  set_ich_hcr(s.hcr);
}

void Vgic_v3::disable() { set_ich_hcr(0); }

void Vgic_v3::setup_state(Zv::Vgic_state *s) { setup_from_vtr(s, ich_vtr()); }
