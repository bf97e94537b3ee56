#include "task.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zv/ipc_error.h>

#include "kernel_fakes.h"
#include "kernel_task.h"
#include "task_env.h"

namespace {

using Task_env::Obj;
using Zv::Msg_tag;
using V = std::vector<std::string>;

enum : Mword { RWS = ZV_CAP_FPAGE_RWS, W = ZV_CAP_FPAGE_W, S = ZV_CAP_FPAGE_S };

Mword obj_fp(Mword slot, unsigned rights = RWS) { return Zv_fpage::obj(slot, 0, rights).raw(); }
Mword mem_fp(Address a, unsigned order) { return Zv_fpage::mem(a, order).raw(); }

// The caller C holds itself in slot 1 with every right, itself with S
// only in slot 4 and with W only in slot 5, and X in slot 3; the target T
// holds nothing yet.
struct Task_test : Task_env::Test
{
  Task_env::Quota quota{1 << 22};
  std::unique_ptr<Task_env::Quota> tight;
  Task *c = nullptr, *t = nullptr;
  Obj *x = nullptr;
  Zv::Utcb utcb{};

  void SetUp() override
  {
    Task_env::Test::SetUp();
    c = new_task(&quota);
    t = new_task(&quota);
    x = new Obj("X");
    ASSERT_TRUE(give(c, c, 1));
    ASSERT_TRUE(give(x, c, 3));
    ASSERT_EQ(obj_map(c->obj_space(), 1, 1, c->obj_space(), 4, nullptr, false, ZV_CAP_FPAGE_RS), 0u);
    ASSERT_EQ(obj_map(c->obj_space(), 1, 1, c->obj_space(), 5, nullptr, false, ZV_CAP_FPAGE_RW), 0u);
  }

  void TearDown() override
  {
    Task::set_vgic_cpu_if(0);
    Task_env::Test::TearDown();
  }

  // A task whose quota has no byte left after its creation.
  Task *full_task()
  {
    Mword const before = quota.used();
    put(new_task(&quota));
    Task *probe = new_task(&quota);
    Mword const bytes = quota.used() - before;
    put(probe);
    tight = std::make_unique<Task_env::Quota>(bytes);
    return new_task(tight.get());
  }

  // The task protocol on `on` from a thread of C: the reply tag.
  Msg_tag call(Task *on, Mword rights, Msg_tag tag, std::vector<Mword> mr)
  {
    for (unsigned i = 0; i < mr.size(); ++i)
      utcb.values[i] = mr[i];
    return on->invoke_task(c, rights, tag, &utcb);
  }

  // A task map of the source flexpage fp of `from` (a slot of C) into
  // slot r of `on`.
  Msg_tag map(Task *on, Mword rights, Mword r, Mword fp, Mword from = 1)
  { return call(on, rights, Msg_tag(-11, 3, 1, 0), {0, r << 12 | 8, fp, 8, obj_fp(from)}); }
};

Msg_tag label(long l) { return Msg_tag(l, 0, 0, 0); }
Msg_tag const Ipc_err(Msg_tag::Error);

// ------------------------------------------------- every error label

struct Error_case
{
  char const *name;
  Mword rights;                              // of the invoked capability
  Msg_tag tag;
  std::vector<Mword> mr;
  Msg_tag reply;
  Mword ipc_error = 0;
  std::function<void(Task_test &)> setup = nullptr;
};

Msg_tag tag(unsigned words, unsigned items = 0, long l = -11) { return Msg_tag(l, words, items, 0); }

// Target T is being deleted; existence locks count only once the kernel
// runs.
void dying(Task_test &f)
{
  kernel_running = true;
  f.t->existence_lock().invalidate();
}

void vgic(Task_test &) { Task::set_vgic_cpu_if(0x08040000); }

Error_case const error_cases[] = {
  {"WrongLabel", RWS, tag(1, 0, -10), {0}, label(-39)},
  {"UnknownOperation", RWS, tag(1), {4}, label(-38)},
  {"UnknownOperationBetween", RWS, tag(1), {0x11}, label(-38)},

  {"MapWithoutW", S, tag(3, 1), {0, 8, obj_fp(3), 8, obj_fp(1)}, label(-1)},
  {"MapWithoutItem", RWS, tag(3), {0, 8, obj_fp(3), 8, obj_fp(1)}, label(-22)},
  {"MapItemPastTheRegisters", RWS, tag(62, 1), [] {
     std::vector<Mword> v(63, 0);
     v[1] = 8;
     v[2] = obj_fp(3);
     v[62] = 8;                              // its second word would be MR63
     return v;
   }(), label(-22)},
  {"MapItemAtTheEnd", RWS, tag(63, 1), {0, 8, obj_fp(3)}, label(-22)},
  {"MapItemOfZero", RWS, tag(3, 1), {0, 8, obj_fp(3), 0, obj_fp(1)}, label(-22)},
  {"MapItemNotAnObjectFlexpage", RWS, tag(3, 1), {0, 8, obj_fp(3), 8, mem_fp(0x1000, 12)},
   Ipc_err, Zv::Ipc_error::Snd_overflow},
  {"MapSourceSlotEmpty", RWS, tag(3, 1), {0, 8, obj_fp(3), 8, obj_fp(9)}, label(-22)},
  {"MapSourceSlotOutOfRange", RWS, tag(3, 1), {0, 8, obj_fp(3), 8, obj_fp(0x40000)}, label(-22)},
  {"MapSourceNotATask", RWS, tag(3, 1), {0, 8, obj_fp(3), 8, obj_fp(3)}, label(-22)},
  {"MapSourceWithoutW", RWS, tag(3, 1), {0, 8, obj_fp(3), 8, obj_fp(4)}, label(-1)},
  {"MapIntoADyingTask", RWS, tag(3, 1), {0, 8, obj_fp(3), 8, obj_fp(1)}, label(-22), 0, dying},
  {"MapFailsWithoutMemory", RWS, tag(3, 1), {0, 0x500 << 12 | 8, obj_fp(3), 8, obj_fp(1)}, Ipc_err,
   0x10, [](Task_test &f) { f.t = f.full_task(); }},

  {"UnmapWithoutW", S, tag(3), {1, Map_util::Unmap_self, obj_fp(3)}, label(-1)},
  {"UnmapOfADyingTask", RWS, tag(3), {1, Map_util::Unmap_self, obj_fp(3)}, Ipc_err,
   Zv::Ipc_error::Snd_not_existent, dying},

  {"CapCheckWithoutW", S, tag(2), {2, 0x3000}, label(-1)},
  {"CapCheckOneWord", RWS, tag(1), {2}, label(-22)},
  {"CapCheckFourWords", RWS, tag(4), {2, 0x3000, 0x3000, 0}, label(-22)},

  {"AddKuMemWithoutW", S, tag(2), {3, mem_fp(0x10000000, 12)}, label(-1)},
  {"AddKuMemZeroWord", RWS, tag(2), {3, 0}, label(-22)},
  {"AddKuMemObjectFlexpage", RWS, tag(2), {3, obj_fp(0x10000)}, label(-22)},
  {"AddKuMemOrder11", RWS, tag(2), {3, mem_fp(0x10000000, 11)}, label(-22)},
  {"AddKuMemOrder21", RWS, tag(2), {3, mem_fp(0x10000000, 21)}, label(-22)},
  {"AddKuMemWrapping", RWS, tag(2), {3, mem_fp(0xfffff000, 13)}, label(-22)},
  {"AddKuMemOverTheSyscallPage", RWS, tag(2), {3, mem_fp(0xfffff000, 12)}, label(-17)},
  {"AddKuMemOrder18", RWS, tag(2), {3, mem_fp(0x10000000, 18)}, label(-12)},

  {"VgicWithoutW", S, tag(2), {0x12, mem_fp(0x20000000, 12)}, label(-1), 0, vgic},
  {"VgicOneWord", RWS, tag(1), {0x12}, label(-22), 0, vgic},
  {"VgicMissing", RWS, tag(2), {0x12, mem_fp(0x20000000, 12)}, label(-38)},
  {"VgicZeroWord", RWS, tag(2), {0x12, 0}, label(-22), 0, vgic},
  {"VgicObjectFlexpage", RWS, tag(2), {0x12, obj_fp(0x20000)}, label(-22), 0, vgic},
  {"VgicOrder11", RWS, tag(2), {0x12, mem_fp(0x20000000, 11)}, label(-22), 0, vgic},
  {"VgicOverTheSyscallPage", RWS, tag(2), {0x12, mem_fp(0xfffff000, 12)}, label(-17), 0, vgic},
  {"VgicWithoutTableMemory", RWS, tag(2), {0x12, mem_fp(0x20000000, 12)}, label(-12), 0,
   [](Task_test &f) { vgic(f); f.t = f.full_task(); }},
};

class Task_errors : public Task_test, public testing::WithParamInterface<Error_case> {};

TEST_P(Task_errors, Reply)
{
  Error_case const &e = GetParam();
  if (e.setup)
    e.setup(*this);
  Mword const used = t->ram_quota()->used();
  testing::internal::CaptureStdout();                    // warnings of Kmem_alloc
  Msg_tag const r = call(t, e.rights, e.tag, e.mr);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.raw(), e.reply.raw());
  EXPECT_EQ(utcb.error, e.ipc_error);
  EXPECT_EQ(t->ram_quota()->used(), used);
  EXPECT_EQ(count(x), 1);                                // nothing went anywhere
  EXPECT_EQ(t->ku_mem(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Task, Task_errors, testing::ValuesIn(error_cases),
                         [](auto const &i) { return std::string(i.param.name); });

// ------------------------------------------------------------- map

TEST_F(Task_test, MapPassesSOnlyThroughTasksWithS)
{
  kernel_running = true;                     // with the existence locks
  struct Case
  {
    Task *on;
    Mword rights;                            // of the invoked capability
    Mword from;                              // the source task's slot in C
    Mword slot;
    Mword ws;                                // what the new capability gets
  } const cases[] = {
    {t, RWS, 1, 7, W | S},
    {t, W, 1, 8, W},
    {t, RWS, 5, 9, W},
    {c, RWS, 1, 10, W | S},                  // within the caller's own task
  };
  for (auto const &k : cases)
    {
      SCOPED_TRACE(k.slot);
      EXPECT_EQ(map(k.on, k.rights, k.slot, obj_fp(3), k.from).raw(), 0u);
      EXPECT_EQ(cap(k.on, k.slot).obj, x);
      EXPECT_EQ(cap(k.on, k.slot).rights, k.ws);
      EXPECT_TRUE(t->existence_lock().valid());
      EXPECT_FALSE(t->existence_lock().test());
      EXPECT_FALSE(c->existence_lock().test());
    }
  EXPECT_EQ(count(x), 5);
  // The operation's references are gone again.
  EXPECT_EQ(t->ref_cnt(), 1u);
  EXPECT_EQ(c->ref_cnt(), 1u);
}

TEST_F(Task_test, GrantThroughTheProtocolMovesTheCapability)
{
  EXPECT_EQ(call(t, RWS, tag(3, 1), {0, 7 << 12 | 8 | ZV_MAP_ITEM_GRANT, obj_fp(3), 8, obj_fp(1)})
                .raw(),
            0u);
  EXPECT_EQ(cap(c, 3).obj, nullptr);
  EXPECT_EQ(cap(t, 7).obj, x);
  EXPECT_EQ(count(x), 1);
}

// ----------------------------------------------------------- unmap

TEST_F(Task_test, UnmapRewritesTheFlexpagesAndKeepsTheWordCount)
{
  ASSERT_EQ(map(t, RWS, 7, obj_fp(3)).raw(), 0u);
  EXPECT_EQ(call(t, RWS, tag(2), {1, Map_util::Unmap_self}).raw(), Msg_tag(0, 2, 0, 0).raw());
  EXPECT_EQ(cap(t, 7).obj, x);
  Msg_tag const r = call(t, RWS, tag(3), {1, Map_util::Unmap_self, obj_fp(7, 0xf)});
  EXPECT_EQ(r.raw(), Msg_tag(0, 3, 0, 0).raw());
  EXPECT_EQ(utcb.values[2], obj_fp(7, 0));
  EXPECT_EQ(cap(t, 7).obj, nullptr);
  EXPECT_EQ(count(x), 1);
}

// ------------------------------------------------ capability check

TEST_F(Task_test, CapabilityCheck)
{
  ASSERT_TRUE(give(x, t, 1));
  ASSERT_EQ(map(t, RWS, 2, obj_fp(3)).raw(), 0u);
  ASSERT_EQ(map(t, RWS, 4, obj_fp(3, ZV_CAP_FPAGE_RW)).raw(), 0u);
  ASSERT_TRUE(give(c, t, 3));
  struct Case
  {
    std::vector<Mword> sel;
    long label;
  } const cases[] = {
    {{0x1000}, 1},
    {{0x9000}, 0},                           // empty
    {{0x1800}, 0},                           // invalid bit
    {{0x40000000}, 0},                       // out of range
    {{0x9000, 0x9000}, 1},                   // the same selector
    {{0x1000, 0x2000}, 1},                   // the same object and rights
    {{0x1000, 0x3000}, 0},
    {{0x1000, 0x4000}, 0},                   // the same object, other rights
    {{0x8000, 0x9000}, 1},                   // both empty
    {{0x1800, 0x1fff}, 1},                   // invalid, alike above bit 10
    {{0x1800, 0x2800}, 0},
    {{0x1000, 0x1800}, 0},
  };
  for (auto const &k : cases)
    {
      std::vector<Mword> mr{2};
      mr.insert(mr.end(), k.sel.begin(), k.sel.end());
      SCOPED_TRACE(testing::Message() << std::hex << k.sel[0] << " " << k.sel.back());
      EXPECT_EQ(call(t, RWS, tag(unsigned(mr.size())), mr).raw(), label(k.label).raw());
    }
}

// ---------------------------------------------- kernel-user memory

TEST_F(Task_test, KernelUserMemoryRegions)
{
  Mword const before = quota.used();
  // Directly below the kernel library page; order 17 at a base that is
  // not aligned to it.
  EXPECT_EQ(call(t, RWS, tag(3), {3, mem_fp(0xffffd000, 12), mem_fp(0x10001000, 17)}).raw(),
            label(0).raw());
  EXPECT_EQ(call(t, RWS, tag(2), {3, mem_fp(0xffffd000, 12)}).raw(), label(-17).raw());
  Ku_mem_region const *big = t->ku_mem();
  ASSERT_TRUE(big && big->next && !big->next->next);
  EXPECT_EQ(big->u_addr, 0x10001000u);
  EXPECT_EQ(big->k_addr % (128 << 10), 0u);
  EXPECT_EQ(quota.used() - before, (4096u + (128u << 10)) + 2 * sizeof(Ku_mem_region)
                                     + 2 * Mem_space::Table_size);   // and its page tables

  struct Case
  {
    Address u;
    Mword size;
    Ku_mem_region const *found;
  } const cases[] = {
    {0xffffde00, 512, big->next},
    {0xffffdf00, 512, nullptr},              // reaches past the region
    {0xffffdc04, 512, nullptr},              // not 8-byte aligned
    {0x10001000 + (128 << 10) - 512, 512, big},
    {0x10000e00, 512, nullptr},
  };
  for (auto const &k : cases)
    EXPECT_EQ(t->find_ku_mem(k.u, k.size), k.found) << std::hex << k.u;
  EXPECT_EQ(big->kernel_addr(0x10001200), big->k_addr + 0x200);
  // Zero-filled, and the task's tables map it.
  EXPECT_EQ(*reinterpret_cast<Mword *>(big->k_addr + 0x1ff00), 0u);
  Mem_space::Phys_addr pa = 0;
  EXPECT_TRUE(t->v_lookup(0x10002, &pa, nullptr, nullptr));
  EXPECT_EQ(pa, Task_env::virt_to_phys(big->k_addr + 0x1000));
}

TEST_F(Task_test, VirtualGicPageIsMappedOnceAtTheBase)
{
  Task::set_vgic_cpu_if(0x08040000);
  EXPECT_EQ(call(t, RWS, tag(2), {0x12, mem_fp(0x20000000, 16)}).raw(), label(0).raw());
  Mem_space::Phys_addr pa = 0;
  Page_attr a;
  EXPECT_TRUE(t->v_lookup(0x20000, &pa, nullptr, &a));
  EXPECT_EQ(pa, 0x08040000u);
  EXPECT_EQ(a, (Page_attr{Page_attr::U | Page_attr::Rw, Page_attr::Cached, 0}));
  EXPECT_FALSE(t->v_lookup(0x20001, nullptr, nullptr, nullptr));
}

// --------------------------------------------------------- creation

TEST_F(Task_test, CreationFailuresGiveEveryChargeBack)
{
  struct Case
  {
    unsigned words;
    Mword utcb_area;
    int err;                                 // 0: created
  } const cases[] = {
    {2, 0, 22},
    {3, 0, 0},
    {3, mem_fp(0xb0000000, 14), 0},
    {3, mem_fp(0xb0000000, 11), 22},
    {3, mem_fp(0xb0000000, 21), 22},
    {3, mem_fp(0xfffff000, 13), 22},
    {3, mem_fp(0xfffff000, 12), 17},
    {3, mem_fp(0xb0000000, 18), 12},
  };
  for (auto const &k : cases)
    {
      SCOPED_TRACE(testing::Message() << k.words << " " << std::hex << k.utcb_area);
      Mword const used = quota.used();
      Zv::Utcb u{};
      u.values[2] = k.utcb_area;
      int err = 0;
      testing::internal::CaptureStdout();
      Kobject *o = Task::create(&quota, c, Msg_tag(-15, k.words, 0, 0), &u, &err);
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(!o, k.err != 0);
      if (o)
        {
          Task *n = static_cast<Task *>(o);
          EXPECT_EQ(n->caps(), Task::Caps_all);
          EXPECT_EQ(bool(n->ku_mem()), k.utcb_area != 0);
          put(n);
        }
      else
        EXPECT_EQ(err, k.err);
      EXPECT_EQ(quota.used(), used);
    }

  // A quota without room for the object itself or for its tables.
  for (Mword limit : {Mword(sizeof(Task) - 1), Mword(sizeof(Task) + 100)})
    {
      Task_env::Quota q{limit};
      Zv::Utcb u{};
      int err = 0;
      EXPECT_FALSE(Task::create(&q, c, Msg_tag(-15, 3, 0, 0), &u, &err));
      EXPECT_EQ(err, 12);
      EXPECT_EQ(q.used(), 0u);
    }
}

// ---------------------------------------------------------- deletion

// Creating a task with a UTCB area, capabilities, more kernel-user memory
// and page tables, and deleting its last capability while a thread still
// holds it gives back every byte once the thread lets go.
TEST_F(Task_test, DestructionGivesBackEveryByte)
{
  Task_env::Quota q{1 << 22};
  Task *n = new_task(&q, mem_fp(0xb0000000, 12));
  ASSERT_TRUE(give(n, c, 6));
  Obj *only = new Obj("only");
  ASSERT_TRUE(give(only, n, 0x2345));       // n is its only holder
  ASSERT_EQ(map(n, RWS, 0x101, obj_fp(3)).raw(), 0u);
  EXPECT_EQ(call(n, RWS, tag(2), {3, mem_fp(0xb0010000, 13)}).raw(), label(0).raw());
  Task::set_vgic_cpu_if(0x08040000);
  EXPECT_EQ(call(n, RWS, tag(2), {0x12, mem_fp(0x30000000, 12)}).raw(), label(0).raw());
  EXPECT_EQ(count(x), 2);
  n->inc_ref();                             // a thread bound to it

  kernel_running = true;
  EXPECT_EQ(reaping([&](Reap_list *r) {
              return Map_util::obj_unmap(c->obj_space(), Zv_fpage::obj(6, 0, 0xf),
                                         Map_util::Unmap_self | Map_util::Unmap_delete, r);
            }),
            0u);
  // Destroyed in the same drain as the object it alone held, not freed.
  EXPECT_EQ(Task_env::deleted, V{"only"});
  EXPECT_TRUE(n->obj_space()->empty());
  EXPECT_EQ(count(x), 1);
  EXPECT_FALSE(n->existence_lock().valid());
  EXPECT_EQ(n->ref_cnt(), 1u);
  EXPECT_TRUE(n->find_ku_mem(0xb0000000, 512));

  // The protocol refuses a task whose deletion has begun ...
  EXPECT_EQ(map(n, RWS, 0x102, obj_fp(3)).raw(), label(-22).raw());
  // ... but IPC to its thread can still hand it a capability: the last
  // reference takes that away too.
  ASSERT_EQ(obj_map(c->obj_space(), 3, 1, n->obj_space(), 0x103, nullptr, false, 0x17), 0u);
  EXPECT_EQ(count(x), 2);
  put(n);
  EXPECT_EQ(count(x), 1);
  EXPECT_EQ(list_length(x), 1u);
  EXPECT_EQ(q.used(), 0u);

  // Without a bound thread the drain itself frees the task.
  Task *m = new_task(&q, mem_fp(0xb0000000, 12));
  ASSERT_TRUE(give(m, c, 7));
  ASSERT_EQ(map(m, RWS, 0x101, obj_fp(3)).raw(), 0u);
  reaping([&](Reap_list *r) {
    return Map_util::obj_unmap(c->obj_space(), Zv_fpage::obj(7, 0, 0xf),
                               Map_util::Unmap_self | Map_util::Unmap_delete, r);
  });
  EXPECT_EQ(q.used(), 0u);
  EXPECT_EQ(count(x), 1);
}

// ------------------------------------------------------ kernel task

TEST_F(Task_test, KernelTaskIsBuiltOnceAndHasNoKinds)
{
  EXPECT_EQ(stop_message([] { Kernel_task::kernel_task(); }), "assertion: _constructed");
  Ram_quota::init_root();
  alignas(32) static Mem_space::Pte kernel_dir[4];
  Kernel_task::init(kernel_dir);
  Kernel_task *k = Kernel_task::kernel_task();
  EXPECT_EQ(k->dir(), kernel_dir);
  EXPECT_EQ(k->caps(), 0u);
  EXPECT_FALSE(k->obj_space()->has_dir());
  EXPECT_EQ(k->ref_cnt(), 1u);
  EXPECT_EQ(k->ram_quota(), Ram_quota::root);
  EXPECT_EQ(Mem_space::current_mem_space(0), k);
  EXPECT_EQ(stop_message([&] { Kernel_task::init(kernel_dir); }), "assertion: !_constructed");

  // Nothing can be added to it or mapped into it.
  utcb.values[0] = 3;
  utcb.values[1] = mem_fp(0x10000000, 12);
  EXPECT_EQ(k->invoke_task(c, RWS, tag(2), &utcb).raw(), label(-38).raw());
  EXPECT_EQ(map(k, RWS, 7, obj_fp(3)).raw(), 0u);
  EXPECT_FALSE(k->obj_space()->has_dir());
}

}
