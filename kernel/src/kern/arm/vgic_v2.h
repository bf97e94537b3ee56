// The GICv2's virtualisation interface: the control registers GICH in
// memory; the guest maps the virtual CPU interface GICV.
#pragma once

#include <io_register_block.h>

#include "vgic.h"

class Vgic_v2 : public Vgic
{
public:
  // GICH registers (byte offsets).
  enum : unsigned long
  {
    GICH_HCR = 0x00,
    GICH_VTR = 0x04,
    GICH_VMCR = 0x08,
    GICH_MISR = 0x10,
    GICH_EISR0 = 0x20,
    GICH_ELRSR0 = 0x30,
    GICH_APR = 0xf0,
    GICH_LR0 = 0x100,
  };

  enum : Unsigned32
  {
    Lr_hw = 1U << 31,                  // linked to a physical interrupt
    Lr_pintid = 0x3ffU << 10,          // ... this one
    Elrsr_used = (1U << Nr_list_regs) - 1,
  };

  Vgic_v2(Zv::Io_register_block const *gich, Address gicv_phys)
  : _gich(gich), _gicv(gicv_phys)
  {}

  bool save(Zv::Vgic_state *s) override;
  void load(Zv::Vgic_state const *s, bool force) override;
  void disable() override;
  int version() const override { return 2; }
  Address vcpu_if_base() const override { return _gicv; }
  void setup_state(Zv::Vgic_state *s) override;

  // A list register from user memory loses its link to a physical
  // interrupt: a guest must never end an interrupt of the kernel's.
  static Unsigned32 user_lr(Unsigned32 lr)
  { return (lr & Lr_hw) ? lr & ~(Lr_hw | Lr_pintid) : lr; }

private:
  Zv::Io_register_block const *_gich;
  Address _gicv;
};
