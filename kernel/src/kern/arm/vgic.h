// The GIC's virtualisation interface for vCPUs: list registers through
// which the kernel's vCPU code injects virtual interrupts into a guest,
// and the virtual CPU interface the guest uses. The kernel keeps a copy
// of the interface per vCPU in its state area (Zv::Vgic_state), saves it
// when the vCPU leaves the CPU and loads it when the vCPU resumes; it
// does not interpret the list registers beyond taking their links to
// physical interrupts away. One instance, for the kernel's GIC.
#pragma once

#include <zv/vcpu.h>

#include "types.h"

class Vgic
{
public:
  enum : unsigned { Nr_list_regs = 4 };

  // Copies an enabled interface into s and answers true; false, with s
  // untouched, when the interface is disabled.
  virtual bool save(Zv::Vgic_state *s) = 0;
  // Writes s (read once) to the interface when it is enabled in s, the
  // control register last; else, with force, only its control register.
  virtual void load(Zv::Vgic_state const *s, bool force) = 0;
  virtual void disable() = 0;
  virtual int version() const = 0;
  // The virtual CPU interface that a guest maps; 0 when there is none
  // to map.
  virtual Address vcpu_if_base() const = 0;
  // A new vCPU's record: disabled, four list registers announced, list
  // and active-priority registers zero. Stops the kernel on an interface
  // with fewer than four list registers.
  virtual void setup_state(Zv::Vgic_state *s) = 0;

  // save, then the interface disabled; one already disabled is left alone.
  void save_and_disable(Zv::Vgic_state *s)
  {
    if (save(s))
      disable();
  }

  // The kernel's instance; null without a virtualisation interface.
  static Vgic *vgic() { return _vgic; }
  static void set_vgic(Vgic *v) { _vgic = v; }
  // Start-up, after the GIC: the instance for the kernel's GIC.
  static void init();

protected:
  ~Vgic() = default;
  // setup_state's part common to both variants, from the type register.
  static void setup_from_vtr(Zv::Vgic_state *s, Unsigned32 vtr);

private:
  static Vgic *_vgic;
};
