// A task: the kernel object that owns an address space - a memory space
// with its stage-2 tables, a capability table, and the kernel-user memory
// that holds its threads' UTCBs. Threads know their task by its memory
// space, which lies inside the task; its reference count is the task's.
#pragma once

#include <new>
#include <zv/fpage.h>
#include <zv/msg_tag.h>
#include <zv/utcb.h>
#include <zv/vcpu.h>

#include "cap_object.h"
#include "ku_mem.h"
#include "mem_space.h"
#include "obj_space.h"

class Thread;

class Task : public Kobject, public Mem_space
{
public:
  // The space capability bits.
  enum : Unsigned8
  {
    Caps_mem = 1,                      // has a memory space
    Caps_obj = 2,                      // has an object space
    Caps_io = 4,                       // no meaning here, set with the others
    Caps_threads = 8,                  // threads may bind; kernel-user memory may be added
    Caps_all = 0xf,
  };

  enum : long { Protocol = -11 };
  enum : Mword { Op_map = 0, Op_unmap = 1, Op_cap_info = 2, Op_add_ku_mem = 3, Op_map_vgic = 0x12 };

  static Kobject_type const Type;      // "Task", the whole task

  // A task without tables, holding its own reference.
  explicit Task(Ram_quota *q);
  // Frees kernel-user memory and tables, after revoking what is left in
  // them; every charge goes back to the quota.
  ~Task() override;
  // The deleting destructor of every face: the object goes back to the
  // task cache and its size to the quota.
  void operator delete(Task *t, std::destroying_delete_t);

  static Task *of(Mem_space *s) { return static_cast<Task *>(s); }

  // The first-level translation table and the capability table's first
  // level; false when quota or memory are lacking.
  bool alloc_space_tables();

  Obj_space *obj_space() { return &_obj; }

  // Maps fp of src at send base snd_base into the whole of this task, with
  // both tasks' existence locks: the map result, or Map_invalid when the
  // deletion of one of them has begun.
  enum : Mword { Map_invalid = ~0UL };
  Mword map_from(Task *src, Zv_fpage fp, Mword snd_base);

  // A vCPU thread t, current, resumes the saved state of its vCPU state v
  // in this task, its user task in user mode or its own task.
  void switch_in(Thread *t, Zv::Vcpu_state *v, bool user);
  Unsigned8 caps() const { return _caps; }

  // ------------------------------------------------- kernel-user memory
  // One region from a memory flexpage (base and order; order 12-20):
  // 0, -22 (bad flexpage), -12 (quota or memory), -17 (already mapped).
  int alloc_ku_mem(Zv_fpage fp);
  // The region that holds [u, u + size) whole, or null; u 8-byte aligned.
  Ku_mem_region const *find_ku_mem(Address u, Mword size) const;
  // The same for the task whose memory space s is (Thread::bind).
  static Ku_mem_region const *find_ku_mem(Mem_space *s, Address u, Mword size)
  { return of(s)->find_ku_mem(u, size); }
  Ku_mem_region const *ku_mem() const { return __atomic_load_n(&_ku_mem, __ATOMIC_ACQUIRE); }

  // ------------------------------------------------------ kernel object
  Kobject_type const *kobject_type() const override { return &Type; }
  void invoke(Mword selector, Mword rights, Kernel_entry_frame *f, Zv::Utcb *utcb) override;
  bool release_ref() override { return dec_ref() == 0; }
  // The deletion stage: the whole space with every right is unmapped.
  void destroy(Reap_list *reap) override;

  // The task protocol on behalf of a thread of caller, with the rights of
  // the invoked capability: the reply tag.
  Zv::Msg_tag invoke_task(Task *caller, Mword rights, Zv::Msg_tag tag, Zv::Utcb *utcb);

  // The factory's create function for protocol -11: MR2 is the UTCB area
  // (0: none). Null with *err positive (22, 12, 17) on failure.
  static Kobject *create(Ram_quota *q, Mem_space *caller, Zv::Msg_tag tag, Zv::Utcb *utcb,
                         int *err);

  // The task cache and the region-record cache; start-up stage 2, after
  // Kmem_slab::init.
  static void init();
  // Memory for one task object from the task cache, charged to q; null
  // when refused. (For the task variants that build their own object:
  // the root pager's task and VM objects.)
  static void *alloc_object(Ram_quota *q);
  // The physical address of the virtual GIC's CPU interface that
  // operation 0x12 maps; 0 (the default): none.
  static void set_vgic_cpu_if(Address pa) { _vgic_cpu_if = pa; }

protected:
  struct Kernel_kind {};
  // The kernel's task: the kernel's own table, no kinds of space.
  Task(Ram_quota *q, Mem_space::Pte *dir, Kernel_kind);

private:
  static void init_ku_mem_cache();
  int map_ku_mem(Address u, Mword size, Address *k);
  void free_ku_mem(Address k, Address u, Mword size, Mword mapped);
  void free_all_ku_mem();
  // Whatever is still mapped in the tables goes (their owners' lists and
  // counts stay right), before the tables are freed.
  void revoke_leftovers();

  Zv::Msg_tag sys_map(Task *caller, Mword rights, Zv::Msg_tag tag, Zv::Utcb *utcb);
  Zv::Msg_tag sys_unmap(Mword rights, Zv::Msg_tag tag, Zv::Utcb *utcb);
  Zv::Msg_tag sys_cap_info(Mword rights, Zv::Msg_tag tag, Zv::Utcb *utcb);
  Zv::Msg_tag sys_add_ku_mem(Mword rights, Zv::Msg_tag tag, Zv::Utcb *utcb);
  Zv::Msg_tag sys_map_vgic(Mword rights, Zv::Msg_tag tag, Zv::Utcb *utcb);

  Obj_space _obj{this};
  Unsigned8 _caps = Caps_all;
  Ku_mem_region *_ku_mem = nullptr;

  static Address _vgic_cpu_if;
};
