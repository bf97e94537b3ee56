#include "tessel0_task.h"

#include <gtest/gtest.h>

#include "mapdb_fixture.h"
#include "pmem_window.h"

namespace {

using namespace Mapdb_test;
using Pa = Page_attr;

struct Tessel0 : Fixture
{
  Tessel0_task *t = root();

  // The entry that the root's own tables hold at va.
  struct Entry
  {
    bool valid;
    Address phys;
    unsigned order;
    Unsigned8 rights, type;
  };
  Entry entry(Address va)
  {
    Entry e{};
    Mem_space::Attr a;
    e.valid = t->Mem_space::v_lookup(va >> 12, &e.phys, &e.order, &a);
    e.rights = a.rights;
    e.type = a.type;
    return e;
  }
  void forget(Address va)
  {
    Entry const e = entry(va);
    if (e.valid)
      t->v_delete((va >> e.order) << (e.order - 12), e.order, Pa::Rwx | Pa::U);
  }
};

// Every page reads as mapped 1:1 in the largest block of one kind; the
// kernel's reserved memory reads as a hole.
TEST_F(Tessel0, LookupByTheKindOfMemory)
{
  struct Case
  {
    Address va;
    bool valid;
    Address phys;
    unsigned order;
    Unsigned8 type;
  };
  Case const cases[] = {
    {0x00001000, true, 0x00000000, 30, Pa::Device},
    {0x3ffff000, true, 0x00000000, 30, Pa::Device},
    {0x40000000, false, 0x40000000, 12, 0},         // the device tree
    {0x400ff000, false, 0x400ff000, 12, 0},
    {0x40100000, true, 0x40100000, 12, Pa::Cached},  // RAM beside it
    {0x40234000, true, 0x40200000, 21, Pa::Cached},
    {0x4f001000, false, 0x4f000000, 21, 0},         // the kernel heap
    {0x50000000, true, 0x50000000, 21, Pa::Device}, // past RAM, inside the second GB
    {0x80000000, true, 0x80000000, 30, Pa::Device},
    {0xfffff000, true, 0xc0000000, 30, Pa::Device},
  };
  // The second round answers from what the first one learnt.
  for (int round = 0; round < 2; ++round)
    for (Case const &c : cases)
      {
        SCOPED_TRACE(testing::Message() << "round " << round << " va " << std::hex << c.va);
        Mem_space::Phys_addr p = 1;
        unsigned o = 1;
        Mem_space::Attr a;
        EXPECT_EQ(t->v_lookup(c.va >> 12, &p, &o, &a), c.valid);
        EXPECT_EQ(p, c.phys);
        EXPECT_EQ(o, c.order);
        if (c.valid)
          {
            EXPECT_EQ(a, (Mem_space::Attr{Pa::Rwx | Pa::U, c.type, 0}));
          }
      }
  Mem_space *s = t;
  EXPECT_TRUE(s->is_identity_space());
  EXPECT_EQ(s->virt_to_phys(0x40123456), 0x40123456u);
  EXPECT_EQ(s->map_max_address(), 0x100000u);
}

TEST_F(Tessel0, FaultsEnterIdentityBlocks)
{
  ASSERT_TRUE(t->resolve_fault(0x40234567));
  Entry e = entry(0x40234000);
  EXPECT_TRUE(e.valid);
  EXPECT_EQ(e.order, 21u);
  EXPECT_EQ(e.phys, 0x40200000u);
  EXPECT_EQ(e.rights, Pa::Rwx | Pa::U);
  EXPECT_EQ(e.type, Pa::Cached);

  // Devices as device memory.
  ASSERT_TRUE(t->resolve_fault(0x09000010));
  e = entry(0x09000000);
  EXPECT_EQ(e.order, 21u);
  EXPECT_EQ(e.phys, 0x09000000u);
  EXPECT_EQ(e.type, Pa::Device);

  // RAM beside the reserved device tree: 4 KB pages.
  ASSERT_TRUE(t->resolve_fault(0x40100008));
  e = entry(0x40100000);
  EXPECT_TRUE(e.valid);
  EXPECT_EQ(e.order, 12u);

  // The kernel's memory is never entered.
  for (Address a : {0x40000000u, 0x400ff000u, 0x4f000000u, 0x4fffffffu})
    {
      SCOPED_TRACE(a);
      EXPECT_FALSE(t->resolve_fault(a));
      EXPECT_FALSE(entry(a).valid);
    }
  for (Address a : {0x40234000u, 0x09000000u, 0x40100000u})
    forget(a);
}

// The kernel info page lies in the kernel's reserved memory, yet the root
// pager reads it at its physical address: that one page, read-only.
TEST_F(Tessel0, InfoPageAloneReadsReadOnly)
{
  // One window per process: the simulated heap's stays beside it.
  static bool const window =
    Pmem_window::add(0x40002000, reinterpret_cast<Address>(Kip::k()) & ~0xfffUL, 0x1000);
  ASSERT_TRUE(window);

  ASSERT_TRUE(t->resolve_fault(0x40002010));
  Entry e = entry(0x40002000);
  EXPECT_TRUE(e.valid);
  EXPECT_EQ(e.order, 12u);
  EXPECT_EQ(e.rights, Pa::Rx | Pa::U);
  EXPECT_EQ(e.type, Pa::Cached);
  Mem_space::Phys_addr p;
  unsigned o;
  Mem_space::Attr a;
  EXPECT_TRUE(t->v_lookup(0x40002, &p, &o, &a));
  EXPECT_EQ(a.rights, Pa::Rx | Pa::U);
  // Its neighbours stay out.
  EXPECT_FALSE(t->resolve_fault(0x40001000));
  EXPECT_FALSE(t->resolve_fault(0x40003000));

  forget(0x40002000);
}

TEST_F(Tessel0, FaultBesideSmallMappingsGetsTheSmallPage)
{
  // A 4 KB page already in the 2 MB range (as the kernel's pages are).
  ASSERT_EQ(t->v_insert(0x40601000, 0x40601, 12, Mem_space::Attr{Pa::Rx | Pa::U, Pa::Cached, 0}),
            Mem_space::Insert_done);
  ASSERT_TRUE(t->resolve_fault(0x40605004));
  Entry e = entry(0x40605000);
  EXPECT_TRUE(e.valid);
  EXPECT_EQ(e.order, 12u);
  EXPECT_EQ(e.phys, 0x40605000u);

  // Another page at the very address: nothing to enter, not resolved.
  ASSERT_EQ(t->v_insert(0x40700000, 0x40608, 12, Mem_space::Attr{Pa::Rx | Pa::U, Pa::Cached, 0}),
            Mem_space::Insert_done);
  EXPECT_FALSE(t->resolve_fault(0x40608000));
  for (Address a : {0x40601000u, 0x40605000u, 0x40608000u})
    forget(a);
}

TEST_F(Tessel0, FaultWithoutTableMemoryIsUnresolved)
{
  Quota tiny(64);
  alignas(Tessel0_task) static unsigned char storage[sizeof(Tessel0_task)];
  // Never destroyed: there is one root space in the database.
  Tessel0_task *s = new (storage) Tessel0_task(&tiny);
  ASSERT_TRUE(s->alloc_dir());
  EXPECT_FALSE(s->resolve_fault(0x40234000));
  EXPECT_EQ(tiny.used(), 32u);
}

TEST_F(Tessel0, VmObjectHasNoKernelPages)
{
  Task::init();
  Quota q(1 << 20);
  int err = 0;
  Zv::Utcb u{};
  Kobject *o = create_vm_object(&q, t, Zv::Msg_tag(-16, 0, 0, 0), &u, &err);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(err, 12);
  Task *vm = kobject_cast<Task>(o);
  ASSERT_EQ(vm, o);
  EXPECT_FALSE(vm->is_identity_space());
  EXPECT_FALSE(vm->Mem_space::v_lookup(0xfffff, nullptr, nullptr, nullptr));
  EXPECT_FALSE(vm->Mem_space::v_lookup(0xffffe, nullptr, nullptr, nullptr));
  EXPECT_GT(q.used(), sizeof(Task));
  delete vm;
  EXPECT_EQ(q.used(), 0u);

  Quota none(sizeof(Task) - 1);
  EXPECT_EQ(create_vm_object(&none, t, Zv::Msg_tag(-16, 0, 0, 0), &u, &err), nullptr);
  EXPECT_EQ(err, 12);
  EXPECT_EQ(none.used(), 0u);
}

}
