// The GICv3's virtualisation interface: the ICH system registers of the
// calling CPU. A guest reaches its virtual CPU interface through system
// registers too, so there is no page to map.
#pragma once

#include "vgic.h"

class Vgic_v3 : public Vgic
{
public:
  enum : Unsigned32
  {
    Lrc_hw = 1U << 29,                 // ICH_LRC: linked to a physical interrupt
    Lrc_pintid = 0x1fff,               // ... this one
  };

  // Reads the interface's type register: the calling CPU's stands for all.
  Vgic_v3();

  bool save(Zv::Vgic_state *s) override;
  void load(Zv::Vgic_state const *s, bool force) override;
  void disable() override;
  int version() const override { return 3; }
  Address vcpu_if_base() const override { return 0; }
  void setup_state(Zv::Vgic_state *s) override;

  // The active-priority register pairs that the interface has.
  unsigned apr_pairs() const { return _aprs; }

  // The high word of a list register from user memory loses the link to
  // a physical interrupt.
  static Unsigned32 user_lrc(Unsigned32 lrc)
  { return (lrc & Lrc_hw) ? lrc & ~(Lrc_hw | Lrc_pintid) : lrc; }

private:
  unsigned _aprs;
};
