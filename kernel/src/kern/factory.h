// A factory: the kernel object through which programs create kernel
// objects, and at the same time the memory quota that pays for them. A
// factory that it creates gets a share of it (the child's limit plus the
// child itself). The kinds a factory makes are entries of a table of
// create functions indexed by the negated protocol label.
#pragma once

#include <new>
#include <zv/msg_tag.h>
#include <zv/utcb.h>

#include "cap_object.h"
#include "ram_quota.h"

class Mem_space;
class Task;

class Factory : public Ram_quota, public Kobject
{
public:
  // A new object charged to q, or null with *err set (the factory presets
  // 12; a create function may answer 17 or 22, say).
  typedef Kobject *Create_fn(Ram_quota *q, Mem_space *caller, Zv::Msg_tag tag, Zv::Utcb *utcb,
                             int *err);

  enum : long { Protocol = -15 };
  enum : unsigned { Kinds = 23 };      // labels 0 to -22
  enum : Mword
  {
    Max_limit = 0x7fffffff,            // limits of new factories stay below
    Reply_map_item = 0x38,             // MR0 of the reply: where the capability went
  };

  static Kobject_type const Type;

  // Does not charge the parent (create_factory_object does).
  Factory(Ram_quota *parent, Mword limit) : Ram_quota(parent, limit) {}
  ~Factory() override = default;
  // The deleting destructor of both faces: the element goes back to the
  // cache and the charge to the parent.
  void operator delete(Factory *f, std::destroying_delete_t);

  Kobject_type const *kobject_type() const override { return &Type; }
  Dyn_type_result dyn_type() const override { return {&Type, static_cast<Factory const *>(this)}; }
  void invoke(Mword flags, Mword rights, Kernel_entry_frame *f, Zv::Utcb *utcb) override;
  // Marks the quota: no new charges; one unit stands for the factory.
  void destroy(Reap_list *reap) override;
  // Drops the factory's own unit; the factory goes once nothing it paid
  // for is left, which may be later, when the last charge comes back.
  bool release_ref() override;

  // The invocation on behalf of a thread of caller.
  void invoke_factory(Task *caller, Mword flags, Mword rights, Kernel_entry_frame *f,
                      Zv::Utcb *utcb);

  // Start-up only: label outside 0 to -22 or a taken entry stop the kernel.
  static void register_protocol_factory(long label, Create_fn *f);
  static Create_fn *create_function(long label);

  // The root factory on the unlimited root quota; between the first and
  // the second start-up stage. It becomes the root quota unless one
  // exists already.
  static void init_root();
  static Factory *root();
  // The cache of factory objects; start-up stage 2, after Kmem_slab::init.
  static void init();

private:
  // The new object o into slot of caller: the reply tag.
  Zv::Msg_tag map_new_object(Task *caller, Kobject *o, Mword slot, Zv::Utcb *utcb);

  static Create_fn *_create[Kinds];
};

// The create function of label -15: MR2 is the new factory's limit.
Kobject *create_factory_object(Ram_quota *q, Mem_space *caller, Zv::Msg_tag tag, Zv::Utcb *utcb,
                               int *err);
