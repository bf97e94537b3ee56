// The debugger object: the door through which user programs reach the
// kernel debugger (protocol -23). It exists once, from start-up, at slot
// 10 of the initial objects: programs that hold it stop the system in the
// debugger, print on the kernel console, write trace entries and name
// kernel objects for the debugger's views.
#pragma once

#include <zv/msg_tag.h>
#include <zv/utcb.h>

#include "kobject.h"

class Jdb_kernel_object : public Kobject
{
public:
  enum : long { Protocol = -23 };

  static Kobject_type const Type;      // "Jdb"

  // Start-up: the one object, entered into the initial objects.
  static void init();
  static Jdb_kernel_object *object();

  ~Jdb_kernel_object() override;
  // The object is static: its deleting destructor frees nothing.
  void operator delete(void *) {}

  Kobject_type const *kobject_type() const override { return &Type; }
  void invoke(Mword flags, Mword rights, Kernel_entry_frame *f, Zv::Utcb *utcb) override;

  // The protocol on the caller's UTCB; f is the caller's entry frame.
  Zv::Msg_tag handle_request(Zv::Msg_tag tag, Zv::Utcb *utcb, Kernel_entry_frame const *f);

private:
  Jdb_kernel_object();

  Zv::Msg_tag basic_op(Mword op, unsigned words, Zv::Utcb *utcb);
  Zv::Msg_tag object_op(Zv::Msg_tag tag, Zv::Utcb *utcb);
  Zv::Msg_tag trace_op(Mword op, unsigned words, Zv::Utcb *utcb, Kernel_entry_frame const *f);
};
