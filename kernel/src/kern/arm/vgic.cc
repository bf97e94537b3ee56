/*
 * Builds a fresh vCPU record from the type register, with the interface disabled.
 */
#include "vgic.h"

#include "panic.h"

constinit Vgic *Vgic::_vgic = nullptr;

void Vgic::setup_from_vtr(Zv::Vgic_state *s, Unsigned32 vtr)
{
  using Zv::Vgic_state;
  // The field holds the number of list registers minus one, so 3 means four.
  if ((vtr & Vgic_state::Vtr_list_regs) < Nr_list_regs - 1)
    panic("GIC implements less virtual line registers than required.");
  // Only four are used, and only four announced.
  vtr = (vtr & ~Vgic_state::Vtr_list_regs) | (Nr_list_regs - 1);
  s->hcr = 0;
  s->vtr = vtr;
  for (auto &w : s->lr)
    w = 0;
  for (auto &w : s->apr)
    w = 0;
}
