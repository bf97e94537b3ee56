/*
 * Tests the factory's whole life cycle: refused requests, receive items, charges, mapping into a
 * task and deletion. The fixture sets up a factory with a limit of 0x100000 and a calling task,
 * and most requests go through its helper call, which fills the UTCB and the entry frame and
 * returns the tag left in the frame. The local kind Made records its creation and deletion in the
 * shared vector steps, so tests can check the order. Charges are checked through parent->used(),
 * which has to return to its earlier value once an object is gone.
 */
#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include <zv/fpage.h>

#include "entry_frame.h"
#include "factory.h"
#include "kernel_fakes.h"
#include "kobject_helper.h"
#include "reap_list_fake.h"
#include "task_env.h"

namespace {

using Zv::Msg_tag;

// Shared by all tests here and cleared in SetUp; the expected lists hold the complete sequence
// since then.
std::vector<std::string> steps;

// A kind that the tests register: it logs its deletion road.
class Made : public Kobject
{
public:
  static constexpr Kobject_type Type{"Made"};
  Kobject_type const *kobject_type() const override { return &Type; }
  void invoke(Mword, Mword, Kernel_entry_frame *, Zv::Utcb *) override {}
  void destroy(Reap_list *r) override
  {
    Kobject::destroy(r);
    steps.push_back("destroy");
  }
  ~Made() override { steps.push_back("delete"); }
};

// An entry of the factory's table that has no built-in create function, so the tests can register
// their own.
enum : long { Test_kind = -21 };

Kobject *create_made(Ram_quota *, Mem_space *caller, Msg_tag, Zv::Utcb *utcb, int *err)
{
  // The first argument 22 asks for a refusal, which shows that the code set in *err replaces the
  // preset one in the reply.
  if (utcb->values[1] == 22)
    {
      *err = 22;
      return nullptr;
    }
  steps.push_back(caller ? "create in task" : "create");
  return new Made;
}

struct Factory_test : Task_env::Test
{
  Factory *parent = nullptr;
  Task *caller = nullptr;
  Kernel_entry_frame f{};
  Zv::Utcb u{};
  // The calling task is charged here and not to parent, so that parent->used() starts at 0.
  Task_env::Quota task_quota{0};

  void SetUp() override
  {
    Task_env::Test::SetUp();
    Factory::init();
    // The table outlives the fixture and registering a taken entry stops the kernel, so this
    // happens once per process.
    static bool registered;
    if (!registered)
      Factory::register_protocol_factory(Test_kind, create_made);
    registered = true;
    steps.clear();
    parent = new Factory(nullptr, 0x100000);
    caller = new_task(&task_quota);
  }

  void TearDown() override
  {
    put(caller);
    delete parent;
    Task_env::Test::TearDown();
  }

  // A call of kind with the capability going to slot (a single-cap item).
  Msg_tag call(long kind, Mword arg1 = 0, Mword arg2 = 0, Mword slot = 9, Mword rights = 3,
               Mword flags = 3, Msg_tag tag = Msg_tag(-15, 3, 0, 0))
  {
    u.values[0] = Mword(kind);
    u.values[1] = arg1;
    u.values[2] = arg2;
    u.buf_desc = 0;
    // One word describes the whole receive item, with the slot from bit 12 up: slot 9 gives 0x9000
    // plus the flag bits.
    u.buffers[0] = ZV_RCV_ITEM_SINGLE_CAP | slot << 12;
    f.r[0] = tag.raw();
    // invoke_factory is entered with the CPU lock held, opens it while creating, and must return
    // with it held again, which the check after the call confirms.
    Cpu_lock_guard g;
    parent->invoke_factory(caller, flags, rights, &f, &u);
    EXPECT_TRUE(cpu_lock.test());
    // The frame's register held the request tag before the call, so a request that gets no answer
    // returns that same tag.
    return Msg_tag(f.r[0]);
  }

  Kobject_interface *at(Mword slot) { return cap(caller, slot).obj; }
};

// Each refusal must come back as a negated error code in the label, with no words, an empty slot
// and no charge. The kinds -17 and -1 lie inside the table but have no create function, while 1
// and -23 lie outside it; all four give -19.
TEST_F(Factory_test, RefusesBadRequests)
{
  struct Case
  {
    char const *what;
    long kind;
    Mword rights, flags;
    Msg_tag tag;
    long label;
  } const cases[] = {
    {"wrong label", -15, 3, 3, Msg_tag(-11, 3, 0, 0), -39},
    {"no S right", -15, 1, 3, Msg_tag(-15, 3, 0, 0), -1},
    {"no words", -15, 3, 3, Msg_tag(-15, 0, 0, 0), -1001},
    {"DMA space", -17, 3, 3, Msg_tag(-15, 1, 0, 0), -19},
    {"IRQ kind", -1, 3, 3, Msg_tag(-15, 1, 0, 0), -19},
    {"positive kind", 1, 3, 3, Msg_tag(-15, 1, 0, 0), -19},
    {"below the table", -23, 3, 3, Msg_tag(-15, 1, 0, 0), -19},
    {"create function refuses", Test_kind, 3, 3, Msg_tag(-15, 2, 0, 0), -22},
  };
  for (Case const &c : cases)
    {
      // The argument 22 matters to create_made alone; the other cases fail before any create
      // function runs.
      Msg_tag const r = call(c.kind, 22, 0x1000, 9, c.rights, c.flags, c.tag);
      EXPECT_EQ(r.label(), c.label) << c.what;
      EXPECT_EQ(r.words(), 0u) << c.what;
      EXPECT_EQ(at(9), nullptr) << c.what;
    }
  EXPECT_EQ(parent->used(), 0u);
}

TEST_F(Factory_test, SendOnlyCreatesNothingAndAnswersNothing)
{
  Msg_tag const t(-15, 3, 0, 0);
  // Flags 1 means send without receive: the request is well formed, yet the frame keeps its tag
  // and nothing is charged.
  EXPECT_EQ(call(-15, 0, 0x1000, 9, 3, 1, t).raw(), t.raw());
  EXPECT_EQ(call(-15, 0, 0x1000, 9, 1, 1, t).raw(), t.raw());   // also no error reply
  EXPECT_EQ(parent->used(), 0u);
  EXPECT_EQ(at(9), nullptr);
}

TEST_F(Factory_test, ReceiveOnlyWaits)
{
  auto saved = Kobject_helper::receive_phase;
  // Static, because the lambda that replaces receive_phase has no captures and still has to count.
  static int waits;
  waits = 0;
  Kobject_helper::receive_phase = [](Mword, Kernel_entry_frame *, Mword) { ++waits; };
  call(-15, 0, 0x1000, 9, 3, 2);
  Kobject_helper::receive_phase = saved;
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(parent->used(), 0u);
}

// In turn: an empty buffer, a single-capability item without its map bit, a memory flexpage, a
// missing second word, and a descriptor that selects the empty buffers[1]. All must fail before
// the creation, with the error flag 0x8000 in the tag and error 9 in the UTCB.
TEST_F(Factory_test, NeedsAnObjectReceiveItem)
{
  struct Case
  {
    Mword desc, br0, br1;
  } const cases[] = {
    {0, 0, 0},
    {0, ZV_RCV_ITEM_SINGLE_CAP & ~ZV_ITEM_MAP, 0},
    {0, ZV_ITEM_MAP, Zv_fpage::mem(0x1000, 12).raw()},
    {0, ZV_ITEM_MAP, 0},
    {1 << 10, ZV_RCV_ITEM_SINGLE_CAP | 9 << 12, 0},     // BR1 is empty
  };
  for (Case const &c : cases)
    {
      u = Zv::Utcb{};
      u.values[0] = Mword(-15);
      u.values[2] = 0x1000;
      u.buf_desc = c.desc;
      u.buffers[0] = c.br0;
      u.buffers[1] = c.br1;
      f.r[0] = Msg_tag(-15, 3, 0, 0).raw();
      Cpu_lock_guard g;
      parent->invoke_factory(caller, 3, 3, &f, &u);
      EXPECT_EQ(f.r[0], 0x8000u) << c.br0;
      EXPECT_EQ(u.error, 9u) << c.br0;
    }
  EXPECT_EQ(parent->used(), 0u);
}

// The charge is limit plus sizeof(Factory). With 0x7fffffff - sizeof(Factory) + 1 the sum is
// 0x80000000, negative as a signed word; with 0x100000 it exceeds the parent by the object's size,
// and 0x100000 - sizeof(Factory) fills the parent exactly.
TEST_F(Factory_test, ChildLimitsAndCharges)
{
  struct Case
  {
    Mword limit;
    bool made;
  } const cases[] = {
    {0, false},
    {0x7fffffff, false},
    {0x7fffffff - sizeof(Factory) + 1, false},          // limit + size overflows
    {0x100000, false},                                  // more than the parent has
    {0x100000 - sizeof(Factory), true},
    {0x1000, true},
  };
  for (Case const &c : cases)
    {
      Msg_tag const r = call(-15, 0, c.limit);
      if (!c.made)
        {
          EXPECT_EQ(r.label(), -12) << c.limit;
          EXPECT_EQ(parent->used(), 0u);
          continue;
        }
      // 0x40 is a tag with one item and no words or flags: the capability is the whole answer.
      EXPECT_EQ(r.raw(), 0x40u) << c.limit;
      EXPECT_EQ(u.values[0], 0x38u);
      Factory *child = kobject_cast<Factory>(at(9));
      ASSERT_TRUE(child) << c.limit;
      EXPECT_EQ(child->limit(), c.limit);
      EXPECT_EQ(child->parent(), parent);
      EXPECT_EQ(parent->used(), c.limit + sizeof(Factory));
      // Unmapping the only capability sends the child down the road.
      reaping([&](Reap_list *reap) {
        return Map_util::obj_unmap(caller->obj_space(), Zv_fpage::obj(9, 0, 0xf), Map_util::Unmap_self,
                                   reap);
      });
      EXPECT_EQ(at(9), nullptr);
      // The full charge must be back here, or the next case would start with less quota than its
      // limit assumes.
      EXPECT_EQ(parent->used(), 0u) << c.limit;
    }
}

TEST_F(Factory_test, UnlimitedRootRefusesAnOverflowingCharge)
{
  Factory::init_root();
  Factory *root = Factory::root();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->limit(), 0u);
  int err = 12;
  // 0x7ffffffe is still below Max_limit, so it passes the first check and is refused by the quota,
  // as adding the object's size makes the charge negative.
  u.values[2] = 0x7ffffffe;
  EXPECT_EQ(create_factory_object(root, nullptr, Msg_tag(-15, 3, 0, 0), &u, &err), nullptr);
  u.values[2] = 0x1000;
  Kobject *c = create_factory_object(root, nullptr, Msg_tag(-15, 3, 0, 0), &u, &err);
  ASSERT_TRUE(c);
  // The quota without a limit grants the charge but does not count it.
  EXPECT_EQ(root->used(), 0u);
  // The root factory itself is never freed.
  EXPECT_FALSE(root->release_ref());
  reaping([&](Reap_list *r) {
    c->begin_delete(r);
    return 0;
  });
}

TEST_F(Factory_test, DestroyedFactoryGoesWithItsLastCharge)
{
  u.values[2] = 0x1000;
  int err = 12;
  Factory *child = static_cast<Factory *>(
    create_factory_object(parent, nullptr, Msg_tag(-15, 3, 0, 0), &u, &err));
  ASSERT_TRUE(child);
  // Kept apart from the object, because the ID is looked up again after the child is gone.
  Unsigned32 const id = child->dbg_id();
  ASSERT_TRUE(child->alloc(100));                        // something it made

  // Destroying adds the mark and one unit, releasing takes the unit away, so the mark and the 100
  // bytes remain.
  reaping([&](Reap_list *r) {
    child->begin_delete(r);
    return 0;
  });
  // Destroyed and released, still held by its charge.
  EXPECT_EQ(child->used(), Ram_quota::Deletion_mark | 100);
  EXPECT_FALSE(child->alloc(1));
  EXPECT_EQ(parent->used(), 0x1000 + sizeof(Factory));
  EXPECT_TRUE(Dbg_registry::find_by_id(id));

  // Returning the last charge deletes the child from inside free, so the pointer is dead
  // afterwards and the registry is asked instead.
  child->free(100);
  EXPECT_EQ(Dbg_registry::find_by_id(id), nullptr);
  EXPECT_EQ(parent->used(), 0u);
}

TEST_F(Factory_test, FailedMapRunsTheDeletionRoad)
{
  // Counted from zero, so that the single grace period expected below belongs to this one failed
  // mapping.
  Reap_list_fake::grace_periods = 0;
  // Index 0x40000 is beyond every capability table.
  Msg_tag const r = call(Test_kind, 0, 0, 0x40000);
  EXPECT_EQ(r.label(), -12);
  EXPECT_EQ(steps, (std::vector<std::string>{"create in task", "destroy", "delete"}));
  EXPECT_EQ(Reap_list_fake::grace_periods, 1u);

  // A child factory gives its charge back the same way.
  EXPECT_EQ(call(-15, 0, 0x1000, 0x40000).label(), -12);
  EXPECT_EQ(parent->used(), 0u);
}

TEST_F(Factory_test, CallerBeingDeletedGetsOverflow)
{
  // map_new_object takes the existence lock only while kernel_running is set; without it the
  // invalidated lock would go unnoticed.
  kernel_running = true;
  caller->existence_lock().invalidate();
  Msg_tag const r = call(Test_kind);
  // Reset at once, so that the teardown does not run with the flag set.
  kernel_running = false;
  EXPECT_EQ(r.raw(), 0x8000u);
  EXPECT_EQ(u.error, 9u);
  EXPECT_EQ(steps, (std::vector<std::string>{"create in task", "destroy", "delete"}));
  EXPECT_EQ(at(9), nullptr);
}

TEST_F(Factory_test, NewCapabilityReplacesTheSlotsOldOne)
{
  auto *old = new Task_env::Obj("old");
  ASSERT_TRUE(give(old, caller, 9));
  // The old object must be unmapped and deleted within this call, by the reap list that
  // map_new_object drains even on success.
  EXPECT_EQ(call(Test_kind).raw(), 0x40u);
  EXPECT_EQ(Task_env::deleted, (std::vector<std::string>{"old"}));
  EXPECT_TRUE(kobject_cast<Made>(at(9)));
  reaping([&](Reap_list *reap) {
    return Map_util::obj_unmap(caller->obj_space(), Zv_fpage::obj(9, 0, 0xf), Map_util::Unmap_self,
                               reap);
  });
  EXPECT_EQ(steps.back(), "delete");
}

// An object whose deletion runs a hook: there another CPU fills the slot
// that its removal has just emptied.
struct Hooked : Task_env::Obj
{
  using Obj::Obj;
  std::function<void()> on_begin_delete;
  void begin_delete(Reap_list *reap) override
  {
    // The hook is taken out before it runs, so it fires once at most.
    if (auto f = std::exchange(on_begin_delete, nullptr))
      f();
    Obj::begin_delete(reap);
  }
};

// Clearing slot 9 calls begin_delete on the old object, whose hook puts another object into the
// slot before the new one is inserted. The creation then has to answer -17, leave the other object
// in place and return its own charge, both for Made and for a child factory.
TEST_F(Factory_test, CreationIntoASlotFilledMeanwhileIsGivenBack)
{
  for (long kind : {long(Test_kind), long(-15)})
    {
      steps.clear();
      auto *old = new Hooked("old");
      auto *other = new Task_env::Obj("other");
      ASSERT_TRUE(give(old, caller, 9));
      old->on_begin_delete = [&] { EXPECT_TRUE(give(other, caller, 9)); };
      Mword const used = parent->used();

      EXPECT_EQ(call(kind, 0, 0x1000).label(), -17) << kind;
      EXPECT_EQ(at(9), other);
      EXPECT_EQ(parent->used(), used) << "the new object's charge is back";
      if (kind == Test_kind)
        {
          EXPECT_EQ(steps, (std::vector<std::string>{"create in task", "destroy", "delete"}));
        }
      // Empties the slot, so that the second kind starts from the same state and the other object
      // is deleted before the next round's old one.
      reaping([&](Reap_list *reap) {
        return Map_util::obj_unmap(caller->obj_space(), Zv_fpage::obj(9, 0, 0xf),
                                   Map_util::Unmap_self, reap);
      });
    }
  EXPECT_EQ(Task_env::deleted, (std::vector<std::string>{"old", "other", "old", "other"}));
}

// The Kobject part does not lie at the start of a Factory, so each cast must adjust the address.
// The registry has to find the ID under the address of the whole object.
TEST_F(Factory_test, KobjectFaceCastsToTheFactory)
{
  Kobject_interface *k = static_cast<Kobject *>(parent);
  EXPECT_EQ(dyn_cast<Factory>(k), parent);
  EXPECT_EQ(dyn_cast(k, &Kobject::Type), static_cast<Kobject *>(parent));
  EXPECT_EQ(Dbg_registry::id_of_address(reinterpret_cast<Address>(parent)), long(parent->dbg_id()));
}

TEST(Factory, RegistrationStopsOnBadOrTakenLabels)
{
  Kobject *(*f)(Ram_quota *, Mem_space *, Msg_tag, Zv::Utcb *, int *) = create_made;
  EXPECT_EQ(stop_message([&] { Factory::register_protocol_factory(1, f); }),
            "error: registering factory for invalid protocol/label: 1\n");
  EXPECT_EQ(stop_message([&] { Factory::register_protocol_factory(-23, f); }),
            "error: registering factory for invalid protocol/label: -23\n");
  // The message ends in the address of the registered function, so just its fixed beginning is
  // compared.
  EXPECT_NE(stop_message([&] { Factory::register_protocol_factory(-11, f); })
              .find("error: factory for protocol/label -11 already registered: "),
            std::string::npos);
  EXPECT_EQ(Factory::create_function(-11), Task::create);
  EXPECT_EQ(Factory::create_function(-15), create_factory_object);
  EXPECT_EQ(Factory::create_function(-12), nullptr);
}

}
