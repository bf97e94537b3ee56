// The interrupt-controller object: user level attaches IRQ objects to the
// machine's interrupts, masks and unmasks them, sets their trigger mode
// and asks for the interrupt counts (the ICU protocol, label -1). Icu_pfc,
// the kernel's one such object, adds platform control (label 0): power
// off and reset. Objects with a single software pin (the virtual log, the
// scheduler) serve the same protocol through One_pin_chip.
#pragma once

#include <zv/msg_tag.h>
#include <zv/utcb.h>

#include "kobject.h"
#include "kobject_helper.h"
#include "types.h"

class Irq_object;

class Icu : public Kobject_h<Icu>
{
public:
  enum : long { Protocol = -1, Pfc_protocol = 0 };
  enum Op : Mword
  {
    Op_bind = 0,
    Op_unbind = 1,
    Op_info = 2,
    Op_msi_info = 3,
    Op_unmask = 4,
    Op_mask = 5,
    Op_set_mode = 6,
  };
  enum : Mword { Info_has_msi = 0x80000000 };

  static Kobject_type const Type;      // no display name

  // Enters the object at its slot of the initial objects.
  Icu();

  Kobject_type const *kobject_type() const override { return &Type; }
  virtual Zv::Msg_tag kinvoke(Mword flags, Mword rights, Kernel_entry_frame *f,
                              Zv::Utcb const *in, Zv::Utcb *out);

  // The ICU protocol on the machine's interrupts.
  Zv::Msg_tag icu_invoke(Zv::Msg_tag tag, Zv::Utcb const *in, Zv::Utcb *out);

  // ---- the protocol, shared with the one-pin chips
  // The operation of a request, or false with the error reply. Mask and
  // unmask always decode: they never answer, and too short a request
  // does nothing (mask_request says whether it acts).
  static bool decode(Zv::Msg_tag tag, Zv::Utcb const *in, Mword *op, Zv::Msg_tag *reply);
  static bool mask_request(Zv::Msg_tag tag)
  { return tag.words() >= 2 && tag.words() + tag.items() < 64; }
  // The IRQ object that the request's capability item names in the
  // caller's object space; null with the reply set (IPC error 8 for a
  // malformed item, -22 for no IRQ object, -1 without the W right when
  // need_w).
  static Irq_object *irq_of_item(Zv::Msg_tag tag, Zv::Utcb const *in, Zv::Utcb *out,
                                 bool need_w, Zv::Msg_tag *reply);
  // The reply that sends nothing: the caller goes on to its receive phase.
  static Zv::Msg_tag no_reply() { return Zv::Msg_tag(0, 0, 0, Zv::Msg_tag::Schedule); }
  static Zv::Msg_tag error(long code) { return Zv::Msg_tag(-code, 0, 0, 0); }

  // The object is static: its deleting destructor frees nothing.
  void operator delete(void *) {}

protected:
  ~Icu() override = default;

private:
  Zv::Msg_tag bind(Zv::Msg_tag tag, Zv::Utcb const *in, Zv::Utcb *out);
  Zv::Msg_tag unbind(Zv::Msg_tag tag, Zv::Utcb const *in, Zv::Utcb *out);
  Zv::Msg_tag set_mode(Mword irq, Mword mode);
  void mask_irq(Mword irq, bool mask);
};

class Icu_pfc : public Icu
{
public:
  enum Pfc_op : Mword { Pfc_suspend = 0, Pfc_shutdown = 1, Pfc_cpu_op = 2 };
  enum : Mword { Shutdown_off = 0, Shutdown_reset = 1 };

  static Kobject_type const Type;      // "Icu/Pfc"

  Icu_pfc() = default;
  ~Icu_pfc() override;

  Kobject_type const *kobject_type() const override { return &Type; }
  Zv::Msg_tag kinvoke(Mword flags, Mword rights, Kernel_entry_frame *f, Zv::Utcb const *in,
                      Zv::Utcb *out) override;
  Zv::Msg_tag platform_control(Zv::Msg_tag tag, Zv::Utcb const *in);

  // Start-up, once the interrupt manager exists: the kernel's object.
  static void init();
  static Icu_pfc *icu();
};
