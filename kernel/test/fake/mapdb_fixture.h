// Unit tests of the mapping database and the memory map code: the kernel
// heap of the simulated CPUs for tables, nodes and tree maps; a root
// pager's task over a fake KIP as the database's root; spaces with
// quotas of their own.
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kernel_fakes.h"
#include "kip.h"
#include "kmem_alloc.h"
#include "kmem_slab.h"
#include "mapdb.h"
#include "mem_space.h"
#include "mem_space_fake.h"
#include "panic.h"
#include "ram_quota.h"
#include "sim_cpus.h"
#include "tessel0_task.h"

namespace Mapdb_test {

using Zv::Kip::Mem_desc;

enum : Address
{
  Ram = 0x40000000, Ram_end = 0x50000000,        // 256 MB of RAM
  Dtb_end = 0x40100000,                          // reserved: the device tree
  Heap = 0x4f000000,                             // reserved: the kernel heap, to Ram_end
};

struct Quota : Ram_quota
{
  explicit Quota(Mword limit) : Ram_quota(nullptr, limit) {}
};

// The kernel heap and caches, the root and the database.
void prepare();

// A memory space with its own quota; it holds a reference of its own,
// as a task does, so that flush batches never delete it.
struct Space
{
  Quota quota;
  Mem_space s{&quota};
  explicit Space(Mword limit = 1 << 20) : quota(limit)
  {
    prepare();
    EXPECT_TRUE(s.alloc_dir());
    s.inc_ref();
  }
  Mem_space *operator->() { return &s; }
  operator Mem_space *() { return &s; }
};

inline void set_kip_memory()
{
  Kip *k = fake_kip();
  Mem_desc *d = k->mem_desc_begin();
  for (Mem_desc *e = d; e != k->mem_desc_end(); ++e)
    *e = Mem_desc();
  d[0] = Mem_desc(Ram, Ram_end - 1, Mem_desc::Conventional);
  d[1] = Mem_desc(Ram, Dtb_end - 1, Mem_desc::Reserved);
  d[2] = Mem_desc(Heap, Ram_end - 1, Mem_desc::Reserved);
}

// The root: built once per process with the database over it.
inline Quota root_quota{1 << 24};
inline Mword root_charged_at_init;

inline Tessel0_task *root()
{
  alignas(Tessel0_task) static unsigned char storage[sizeof(Tessel0_task)];
  static Tessel0_task *t;
  if (!t)
    {
      Kmem_alloc::_alloc = Sim::heap();
      Kmem_slab::init();
      if (!Mem_space::page_sizes().finished())
        Mem_space::register_page_sizes();
      t = new (storage) Tessel0_task(&root_quota);
      EXPECT_TRUE(t->alloc_dir());
      Mword const before = root_quota.used();
      testing::internal::CaptureStdout();
      Mapdb::mem()->init(t);
      testing::internal::GetCapturedStdout();
      root_charged_at_init = root_quota.used() - before;
    }
  return t;
}

inline void prepare()
{
  Kmem_alloc::_alloc = Sim::heap();
  set_kip_memory();
  root();
}

struct Fixture : ::testing::Test
{
  void SetUp() override
  {
    prepare();
    Mem_space_fake::reset();
    kernel_running = false;
  }

  static Mapdb *mdb() { return Mapdb::mem(); }

  // Where space holds the page of phys at va in the database (the frame
  // released again), or null.
  static Mapping *node(Mem_space *space, Address phys, Address va)
  {
    Mapdb::Frame f;
    if (!mdb()->lookup(space, phys >> 12, va >> 12, &f))
      return nullptr;
    f.release();
    return f.mapping() ? f.mapping() : reinterpret_cast<Mapping *>(1);
  }

  // The physical address space maps at va, or ~0.
  static Address phys_of(Mem_space *space, Address va, Unsigned8 *rights = nullptr,
                         Unsigned8 *type = nullptr)
  {
    Mem_space::Phys_addr p;
    unsigned o;
    Mem_space::Attr a;
    if (!space->Mem_space::v_lookup(va >> 12, &p, &o, &a))
      return ~Address(0);
    if (rights)
      *rights = a.rights;
    if (type)
      *type = a.type;
    return p + (va & ((Address(1) << o) - 1));
  }

  static std::string output()
  {
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
};

}
