// IPC gates: the kernel object through which clients reach a server
// thread without a capability to the thread itself. Invoking a gate is
// IPC to its bound thread, which receives the gate's label or-ed with the
// invoking capability's W and S bits. Clients that invoke a gate before a
// thread is bound wait at the gate.
//
// A gate has two faces. The object itself is the control face that the
// factory hands out: it serves the kernel-object protocol (-10: bind,
// information) and passes everything else on as IPC. A capability mapped
// without the server right (0x20) names the plain face, which passes
// every message, -10 included, to the bound thread.
#pragma once

#include <new>

#include <zv/msg_tag.h>
#include <zv/utcb.h>

#include "cap_object.h"
#include "prio_list.h"
#include "spin_lock.h"
#include "types.h"

class Mem_space;
class Ram_quota;
class Thread;
struct Kernel_entry_frame;

class Ipc_gate;

// The plain face: a capability to it carries no server right.
class Ipc_gate_plain : public Kobject_interface
{
public:
  static constexpr Kobject_type Type{"Gate"};

  Kobject_type const *kobject_type() const override { return &Type; }
  // Every face reports the whole gate.
  Dyn_type_result dyn_type() const override;
  bool is_local_to(Mem_space const *s) const override;
  Mword id_word() const override;
  Dbg_registry_entry *registry_entry() override;
  void begin_delete(Reap_list *reap) override;
  Cap_list *mapping_anchor() override;
  void invoke(Mword flags, Mword rights, Kernel_entry_frame *f, Zv::Utcb *utcb) override;

  explicit Ipc_gate_plain(Ipc_gate *g) : _gate(g) {}
  Ipc_gate *gate() const { return _gate; }

private:
  Ipc_gate *_gate;
};

class Ipc_gate : public Kobject
{
public:
  static Kobject_type const Type;      // "Gate", the whole gate
  enum : long { Protocol = 0, Kobject_protocol = -10 };
  enum : Mword { Op_bind = 0x10, Op_get_info = 0x11, Server_right = 0x20 };

  Ipc_gate(Ram_quota *q, Thread *t, Mword label);
  ~Ipc_gate() override;
  // The deleting destructor of every face: the object goes back to the
  // gate cache and its size to the quota.
  void operator delete(Ipc_gate *g, std::destroying_delete_t);

  // A gate charged to q, bound to t (which gains a reference) or unbound;
  // null when quota or memory are lacking.
  static Ipc_gate *create(Ram_quota *q, Thread *t, Mword label);
  // The factory's create function for kinds 0 and -10: an item in the
  // message names the thread to bind, MR2 the label. Null with *err
  // positive (22, 1, 1001, 12) on failure.
  static Kobject *create(Ram_quota *q, Mem_space *caller, Zv::Msg_tag tag, Zv::Utcb *utcb,
                         int *err);
  // The gate cache and the factory's create functions for kinds 0 and
  // -10; once, at start-up, after Kmem_slab::init.
  static void init();

  // The gate behind either face; null for other objects.
  static Ipc_gate *from(Kobject_interface *o);

  Kobject_type const *kobject_type() const override { return &Type; }
  void invoke(Mword flags, Mword rights, Kernel_entry_frame *f, Zv::Utcb *utcb) override;
  Kobject_interface *face_for_rights(Mword removed) override
  { return (removed & Server_right) ? static_cast<Kobject_interface *>(&_plain) : this; }
  void begin_delete(Reap_list *reap) override;
  // Unbinds the thread and wakes every waiter, bound or not: they fail
  // with "not existent", and no new one blocks.
  void destroy(Reap_list *reap) override;
  // The memory stays while woken waiters still read the gate; the last of
  // them frees it then.
  bool release_ref() override;

  // IPC to the bound thread (the plain face's invocation).
  void invoke_gate(Mword flags, Mword rights, Kernel_entry_frame *f, Zv::Utcb *utcb);
  // The kernel-object protocol (label -10 with a send phase), through the
  // invoke wrapper of kernel objects.
  Zv::Msg_tag kinvoke(Mword flags, Mword rights, Kernel_entry_frame *f, Zv::Utcb const *in,
                      Zv::Utcb *out);
  Zv::Msg_tag handle_kobject_protocol(Mword rights, Zv::Msg_tag tag, Zv::Utcb const *in,
                                      Zv::Utcb *out);
  // The thread that the request's first item names, with the rights of
  // its capability; null with *reply written.
  static Thread *thread_from_item(Zv::Msg_tag tag, Zv::Utcb const *in, Mword *rights,
                                  Zv::Msg_tag *reply);

  // A client that found the gate unbound waits (send timeout word w):
  // 0 when woken by a binding or the gate's end, else the IPC error code.
  // *bound and *label: the binding it was woken to (null when the gate
  // is gone); the gate itself may be freed once this returns.
  Mword block_sender(Thread *t, Mword w, Zv::Utcb *utcb, Thread **bound, Mword *label);
  void wake_waiters();

  Thread *thread() const { return __atomic_load_n(&_thread, __ATOMIC_ACQUIRE); }
  Mword label() const { return _label; }
  // A thread is bound and lives in space s.
  bool is_local_to(Mem_space const *s) const override;
  Mword id_word() const override { return _label; }
  Prio_list *waiters() { return &_waiters; }
  Ram_quota *quota() const { return _quota; }

  // Binds t (a reference is taken) with label; the old thread's
  // reference goes after one grace period. A destroyed gate takes no
  // thread.
  void bind(Thread *t, Mword label);

private:
  friend class Ipc_gate_plain;

  enum : Unsigned8 { Dead = 1, Orphaned = 2 };

  Thread *_thread;
  Mword _label;
  Ram_quota *_quota;
  Prio_list _waiters;
  // Guards the waiters and the three fields behind it.
  Spin_lock _wait_lock;
  Unsigned8 _end = 0;                  // Dead: destroyed; Orphaned: released
  Unsigned16 _blocked = 0;             // threads inside block_sender
  Ipc_gate_plain _plain;
};
