// Unit tests: one simulated CPU with a current context, the simulated
// kernel heap behind Kmem_alloc, the slab caches of tasks and capability
// tables, and kernel objects that record their deletion. Table memory of
// memory spaces comes from the heap as on the board; kernel pages outside
// the heap count as physical = virtual.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cap_object.h"
#include "cap_page_dbg.h"
#include "cpu_lock.h"
#include "kernel_fakes.h"
#include "kmem_alloc.h"
#include "kmem_slab.h"
#include "map_util.h"
#include "mem_space.h"
#include "panic.h"
#include "pmem_window.h"
#include "ram_quota.h"
#include "sim_cpus.h"
#include "task.h"

namespace Task_env {

struct Quota : Ram_quota
{
  explicit Quota(Mword limit) : Ram_quota(nullptr, limit) {}
};

// The names of the objects deleted since the last reset, in order.
inline std::vector<std::string> deleted;

class Obj;

// A second face of an object (as an IPC gate has for its server side):
// the capability names it, the object's anchor holds it.
class Face : public Kobject_interface
{
public:
  static constexpr Kobject_type Type{"Test face"};
  explicit Face(Obj *o) : owner(o) {}
  Kobject_type const *kobject_type() const override { return &Type; }
  inline void begin_delete(Reap_list *reap) override;
  inline Cap_list *mapping_anchor() override;
  void invoke(Mword, Mword, Kernel_entry_frame *, Zv::Utcb *) override {}

  Obj *owner;
};

class Obj : public Kobject
{
public:
  static constexpr Kobject_type Type{"Test"};
  explicit Obj(std::string n) : name(std::move(n)) {}
  ~Obj() override { deleted.push_back(name); }
  Kobject_type const *kobject_type() const override { return &Type; }
  void invoke(Mword, Mword, Kernel_entry_frame *, Zv::Utcb *) override {}
  // With a face: without object right 0x20 a capability names the plain
  // face.
  Kobject_interface *face_for_rights(Mword lacking) override
  {
    if (has_face && (lacking & ZV_FPAGE_C_OBJ_RIGHT1))
      return &plain;
    return this;
  }

  std::string name;
  bool has_face = false;
  Face plain{this};
};

inline void Face::begin_delete(Reap_list *reap) { owner->begin_delete(reap); }
inline Cap_list *Face::mapping_anchor() { return owner->mapping_anchor(); }

// Table memory through the kernel's allocators; pages outside the heap's
// windows translate 1:1.
inline Address virt_to_phys(Address v)
{
  Address const p = Pmem_window::virt_to_phys(v);
  return p == Invalid_address ? v : p;
}

inline Address phys_to_virt(Address p)
{
  Address const v = Pmem_window::phys_to_virt(p);
  return v == Invalid_address ? p : v;
}

inline constexpr Mem_space::Table_mem table_mem = {
  [] { return Kmem_alloc::allocator()->alloc(Mem_space::Table_size); },
  [](void *t) { Kmem_alloc::allocator()->free(Mem_space::Table_size, t); },
  [] { return Kmem_slab::shared_32()->alloc(); },
  [](void *d) { Kmem_slab::shared_32()->free(d); },
  phys_to_virt,
  virt_to_phys,
};

alignas(4096) inline unsigned char syscall_page[4096];

struct Test : Sim::Cpus<1>
{
  Kmem_alloc *saved_alloc = nullptr;
  Mem_space::Table_mem const *saved_mem = nullptr;

  void SetUp() override
  {
    Sim::Cpus<1>::SetUp();
    saved_alloc = Kmem_alloc::_alloc;
    Kmem_alloc::_alloc = Sim::heap();
    saved_mem = Mem_space::table_mem();
    Mem_space::set_table_mem(&table_mem);
    Mem_space::set_syscall_page(syscall_page);
    Kmem_slab::init();
    Cap_page_info::init();
    Task::init();
    Sim::make_kernel_context(0);
    deleted.clear();
    kernel_running = false;
  }

  void TearDown() override
  {
    kernel_running = false;
    Mem_space::set_table_mem(saved_mem);
    Kmem_alloc::_alloc = saved_alloc;
    Sim::Cpus<1>::TearDown();
  }

  // A task of the factory quota q as the factory's create function makes
  // it; utcb_area 0: none.
  static Task *new_task(Ram_quota *q, Mword utcb_area = 0)
  {
    Zv::Utcb u{};
    u.values[2] = utcb_area;
    int err = 0;
    Kobject *t = Task::create(q, nullptr, Zv::Msg_tag(-15, 3, 0, 0), &u, &err);
    EXPECT_TRUE(t) << "error " << err;
    return static_cast<Task *>(t);
  }

  // Runs f with a reap list and drains it afterwards, as an operation
  // that deletes objects does.
  template<typename F>
  static auto reaping(F f)
  {
    Reap_list reap;
    auto r = f(&reap);
    if (!reap.empty())
      {
        Cpu_lock_guard g;
        reap.drain();
      }
    return r;
  }

  // o into slot of t with every right.
  static bool give(Kobject_interface *o, Task *t, Mword slot)
  {
    return reaping([&](Reap_list *r) {
      return map_obj_initially(o, t->obj_space(), t, slot, r);
    });
  }

  static Obj_space::Cap cap(Task *t, Mword slot) { return t->obj_space()->lookup(slot); }
  static Cap_entry const *entry(Task *t, Mword slot) { return t->obj_space()->entry(slot); }
  static Smword count(Kobject_interface *o) { return cap_list_of(o)->count(); }
  static unsigned list_length(Kobject_interface *o)
  {
    unsigned n = 0;
    for (Cap_link *l = cap_list_of(o)->first(); l; l = l->next)
      ++n;
    return n;
  }

  // Drops a reference that a test took (as a bound thread would hold).
  static void put(Task *t)
  {
    if (t->dec_ref() == 0)
      delete t;
  }
};

}
