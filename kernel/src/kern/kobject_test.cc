/*
 * Checks the base of kernel objects: casts between an object's faces, the debug registry, deferred
 * deletion, the mapping-count protocol and the rules by which an invocation replies or receives.
 * The small classes ahead of the tests play kernel objects, and their Type records and dyn_type()
 * feed the casts and the registry's address look-ups. Deletion is observed through a shared event
 * log to which both the objects and the grace-period hook append, so the order of entries shows
 * which step ran when. The log, the hooks and the counters are global, so a test has to put them
 * back or clear them for the next one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpu_lock.h"
#include "entry_frame.h"
#include "kobject.h"
#include "kobject_dbg.h"
#include "kobject_helper.h"
#include "panic.h"
#include "reap_list.h"
#include "reap_list_fake.h"
#include "sim_cpus.h"

namespace {

std::vector<std::string> events;

// A second face of an object, as a gate has for its server side.
class Side : public Kobject_interface
{
public:
  static Kobject_type const Type;
  void begin_delete(Reap_list *) override {}
  Cap_list *mapping_anchor() override { return nullptr; }
  void invoke(Mword, Mword, Kernel_entry_frame *, Zv::Utcb *) override {}
  Mword side_word = 0x5151;
};

// An object that logs its deletion steps.
class Obj : public Kobject
{
public:
  static Kobject_type const Type;
  explicit Obj(std::string n, Obj *next = nullptr) : name(std::move(n)), chain_next(next) {}
  ~Obj() override { events.push_back("delete " + name); }
  Kobject_type const *kobject_type() const override { return &Type; }
  Dyn_type_result dyn_type() const override { return {&Type, this}; }
  void invoke(Mword, Mword, Kernel_entry_frame *, Zv::Utcb *) override {}
  void destroy(Reap_list *reap) override
  {
    Kobject::destroy(reap);
    // The suffix appears just when the CPU lock is held here. The expected logs below carry no
    // suffix, which proves that drain() opens the lock around destroy().
    events.push_back("destroy " + name + (cpu_lock.test() ? " irqs off" : ""));
    // Starting another deletion from inside destroy() puts an object on the list while that list
    // is being drained.
    if (chain_next)
      chain_next->begin_delete(reap);
  }
  bool release_ref() override
  {
    events.push_back("release " + name);
    return releases;
  }

  std::string name;
  Obj *chain_next;
  // With false the drain leaves the object alive, and whoever made it has to delete it.
  bool releases = true;
};

class Two : public Kobject, public Side
{
public:
  static Kobject_type const Type;
  Kobject_type const *kobject_type() const override { return &Type; }
  Dyn_type_result dyn_type() const override { return {&Type, this}; }
  // Both bases declare these virtuals, so one override serves both faces. Without it the Side face
  // would keep the empty begin_delete() and the null anchor of Side.
  void begin_delete(Reap_list *r) override { Kobject::begin_delete(r); }
  Cap_list *mapping_anchor() override { return Kobject::mapping_anchor(); }
  void invoke(Mword, Mword, Kernel_entry_frame *, Zv::Utcb *) override {}
};

// Byte offset of the Side part inside a Two, needed for the base table below. It is measured on a
// non-null address because static_cast turns null into null, which would hide the offset and give
// 0.
Mword side_pos()
{
  alignas(Two) static unsigned char probe[sizeof(Two)];
  Two *t = reinterpret_cast<Two *>(probe);
  return reinterpret_cast<Address>(static_cast<Side *>(t)) - reinterpret_cast<Address>(t);
}

Dyn_type_base const side_bases[] = {{&Kobject_interface::Type, 0}};
Kobject_type const Side::Type{"Side", side_bases, 1, sizeof(Side)};
Dyn_type_base const obj_bases[] = {{&Kobject::Type, 0}};
Kobject_type const Obj::Type{"Obj", obj_bases, 1, sizeof(Obj)};
Dyn_type_base const two_bases[] = {{&Kobject::Type, 0}, {&Side::Type, side_pos()}};
Kobject_type const Two::Type{"Two", two_bases, 2, sizeof(Two)};
Kobject_type const Unrelated{"Unrelated"};

class Blocky_like : public Kobject
{
public:
  static constexpr Kobject_type Type{"Blocky like"};
  void invoke(Mword, Mword, Kernel_entry_frame *, Zv::Utcb *) override {}
};

// ------------------------------------------------------------ dyn_cast

TEST(Kobject, DynCastFollowsTheFaceThroughTheBases)
{
  Two two;
  Obj one("one");
  // Two contains the interface twice, once through Kobject and once through Side, so a direct
  // conversion would be ambiguous and the casts pick the face. The two pointers differ although
  // they belong to one object.
  Kobject_interface *k2 = static_cast<Kobject *>(&two);
  Kobject_interface *s2 = static_cast<Side *>(&two);
  Kobject_interface *k1 = &one;

  // dyn_type() answers for the whole object from either face, while a cast to a base succeeds just
  // for the base that holds the face: s2 reaches Side but not Kobject, k2 the reverse. Results are
  // compared as addresses, so a wrong pointer adjustment fails too.
  struct Case
  {
    char const *what;
    Kobject_interface *face;
    Dyn_type_record const *target;
    void *expected;
  } const cases[] = {
    {"object face to its type", k2, &Two::Type, &two},
    {"second face to the type", s2, &Two::Type, &two},
    {"second face to itself", s2, &Side::Type, static_cast<Side *>(&two)},
    {"object face to its Kobject", k2, &Kobject::Type, static_cast<Kobject *>(&two)},
    {"object face to the interface", k2, &Kobject_interface::Type, k2},
    {"object face to the other face", k2, &Side::Type, nullptr},
    {"second face to the Kobject part", s2, &Kobject::Type, nullptr},
    {"second face to the interface", s2, &Kobject_interface::Type, s2},
    {"plain object to its type", k1, &Obj::Type, &one},
    {"plain object to Kobject", k1, &Kobject::Type, static_cast<Kobject *>(&one)},
    {"plain object to another type", k1, &Two::Type, nullptr},
    {"to an unrelated type", s2, &Unrelated, nullptr},
  };
  for (Case const &c : cases)
    EXPECT_EQ(dyn_cast(c.face, c.target), c.expected) << c.what;

  EXPECT_EQ(dyn_cast<Two>(s2), &two);
  EXPECT_EQ(dyn_cast<Side>(s2)->side_word, 0x5151u);
  EXPECT_EQ(dyn_cast<Two>(static_cast<Kobject_interface *>(nullptr)), nullptr);
  EXPECT_EQ(kobject_cast<Obj>(k1), &one);
  EXPECT_EQ(kobject_cast<Blocky_like>(k1), nullptr);
  events.clear();
}

// ------------------------------------------------------------- registry

struct Raw_entry : Dbg_registry_entry
{
  // Built with the No_registry tag so that a test can enter it into a registry of its own, where
  // the ids are known from zero.
  Raw_entry() : Dbg_registry_entry(No_registry{}) {}
  Dyn_type_result dyn_type() const override { return {&Unrelated, this}; }
};

TEST(DbgRegistry, IdsStartAtZeroAndKeepRising)
{
  Dbg_registry r;
  Raw_entry a, b, c, d;
  r.enter(&a);
  r.enter(&b);
  r.enter(&c);
  EXPECT_EQ(a.dbg_id(), 0u);
  EXPECT_EQ(b.dbg_id(), 1u);
  EXPECT_EQ(c.dbg_id(), 2u);
  // Id 1 is not given out again: d gets 3 and a look-up of 1 finds nothing, so a stale id cannot
  // name a newer object.
  r.leave(&b);
  r.enter(&d);
  EXPECT_EQ(d.dbg_id(), 3u);
  EXPECT_EQ(r.entry_of(1), nullptr);
  EXPECT_EQ(r.entry_of(3), &d);

  // The walk follows the order of entering, with the gap left by b closed.
  std::vector<Dbg_registry_entry *> order;
  for (Dbg_registry_entry *e = r.first(); e; e = r.next(e))
    order.push_back(e);
  EXPECT_EQ(order, (std::vector<Dbg_registry_entry *>{&a, &c, &d}));
  r.leave(&a);
  r.leave(&c);
  r.leave(&d);
  EXPECT_EQ(r.first(), nullptr);
}

TEST(DbgRegistry, GlobalIdsRiseAcrossDeletions)
{
  // Objects of other tests draw ids from the same global registry, so ids can be compared here but
  // not expected as fixed numbers.
  Unsigned32 first;
  {
    Obj a("a");
    first = a.dbg_id();
    EXPECT_EQ(Dbg_registry::find_by_id(first), a.registry_entry());
  }
  EXPECT_EQ(Dbg_registry::find_by_id(first), nullptr);
  Obj b("b");
  EXPECT_GT(b.dbg_id(), first);
  events.clear();
}

// An object at the start of a 4 KB block whose record is smaller, as a
// thread's record is followed by its stack.
class Blocky : public Kobject
{
public:
  static Kobject_type const Type;
  Kobject_type const *kobject_type() const override { return &Type; }
  Dyn_type_result dyn_type() const override { return {&Type, this}; }
  void invoke(Mword, Mword, Kernel_entry_frame *, Zv::Utcb *) override {}
};
// Shares obj_bases because Kobject is the one base here too, at offset 0. The size is set to 256
// by hand in place of sizeof, which puts the edge of the record between b + 255 and b + 256.
Kobject_type const Blocky::Type{"Blocky", obj_bases, 1, 256};

TEST(DbgRegistry, AddressLookUpCoversTheRecordOnly)
{
  alignas(4096) static unsigned char block[4096];
  Blocky *o = new (block) Blocky;
  Address const b = reinterpret_cast<Address>(block);

  EXPECT_EQ(Dbg_registry::find_by_address(b + 8), o->registry_entry());
  EXPECT_EQ(Dbg_registry::id_of_address(b), long(o->dbg_id()));
  EXPECT_EQ(Dbg_registry::id_of_address(b + 255), long(o->dbg_id()));
  EXPECT_EQ(Dbg_registry::is_object_address(b + 255), 1);
  for (Address a : {b + 256, b + 2048, b + 4095})
    {
      EXPECT_EQ(Dbg_registry::id_of_address(a), -1) << a - b;
      EXPECT_EQ(Dbg_registry::is_object_address(a), 0) << a - b;
    }
  // The object was placed in a static block, so its destructor is called by hand. This also takes
  // it out of the registry, as the next look-up checks.
  o->~Blocky();
  EXPECT_EQ(Dbg_registry::id_of_address(b), -1);
}

// ----------------------------------------------------------- reap list

struct Reap : Sim::Cpus<1>
{
  void SetUp() override
  {
    Sim::Cpus<1>::SetUp();
    Sim::make_kernel_context(0);
    // Local objects of other tests log their deletion at the end of their scope, and the tests
    // below compare the whole log.
    events.clear();
    Reap_list_fake::grace_periods = 0;
    Reap_list_fake::on_grace_period = [] { events.push_back("grace"); };
  }
  void TearDown() override
  {
    // The hook is static and would go on logging in later tests.
    Reap_list_fake::on_grace_period = nullptr;
    Sim::Cpus<1>::TearDown();
  }

  // Drains under the CPU lock and checks that the lock is held again once drain() returns.
  static void drain(Reap_list *r)
  {
    Cpu_lock_guard g;
    r->drain();
    EXPECT_TRUE(cpu_lock.test());
  }
};

TEST_F(Reap, ObjectsAppendedByDestroyGoInTheSameDrain)
{
  // b hangs on a and is put on the list by a's destroy(). Both are destroyed before the one shared
  // grace period and released and deleted after it, a first. The drain frees them, so the test
  // must not touch either afterwards.
  Obj *b = new Obj("b");
  Obj *a = new Obj("a", b);
  Reap_list r;
  a->begin_delete(&r);
  EXPECT_FALSE(a->existence_lock().valid());
  drain(&r);
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(events, (std::vector<std::string>{"destroy a", "destroy b", "grace", "release a",
                                              "delete a", "release b", "delete b"}));
  EXPECT_EQ(Reap_list_fake::grace_periods, 1u);
}

TEST_F(Reap, ObjectThatKeepsItsReferenceStaysRegistered)
{
  Obj *a = new Obj("a");
  // The false answer ends the drain's work on a: no deletion is logged, and a stays valid for the
  // look-up and the delete below.
  a->releases = false;
  Reap_list r;
  a->begin_delete(&r);
  drain(&r);
  EXPECT_EQ(events, (std::vector<std::string>{"destroy a", "grace", "release a"}));
  EXPECT_EQ(Dbg_registry::find_by_id(a->dbg_id()), a->registry_entry());
  delete a;
}

TEST_F(Reap, EmptyListWaitsForNothing)
{
  Reap_list r;
  drain(&r);
  EXPECT_EQ(Reap_list_fake::grace_periods, 0u);
}

// ------------------------------------------------ kernel-object protocol

TEST(KobjectProtocol, AdjustsTheCountWithinItsRange)
{
  // The request subtracts delta from the count, so Mword(-2) on 3 gives 5. It is refused with -22
  // when it has fewer than two words or when the result falls below zero or leaves the signed
  // range, and with -38 for op 1. A refusal leaves the count as it was. In the last case 1 minus
  // -0x7fffffff would be 0x80000000, one past the largest count.
  struct Case
  {
    Smword count;
    unsigned words;
    Mword op, delta;
    long label;
    Smword after;
  } const cases[] = {
    {3, 2, 0, 1, 0, 2},
    {3, 2, 0, Mword(-2), 0, 5},
    {3, 2, 0, 3, 0, 0},
    {3, 1, 0, 1, -22, 3},
    {3, 0, 0, 1, -22, 3},
    {3, 2, 1, 1, -38, 3},
    {3, 2, 0, 4, -22, 3},                       // below zero
    {0, 2, 0, 0x80000000, -22, 0},              // wraps
    {1, 2, 0, Mword(-0x7fffffff), -22, 1},      // past the range
  };
  for (Case const &c : cases)
    {
      Obj o("p");
      o.mapping_anchor()->add_count(c.count);
      Zv::Utcb u{};
      u.values[0] = c.op;
      u.values[1] = c.delta;
      // One UTCB serves as input and output, so values[0] carries the op in and the new count out.
      Zv::Msg_tag const r = o.handle_kobject_protocol(Zv::Msg_tag(-10, c.words, 0, 0), &u, &u);
      EXPECT_EQ(r.label(), c.label) << c.count << " - " << Smword(c.delta);
      EXPECT_EQ(o.mapping_anchor()->count(), c.after) << c.count << " - " << Smword(c.delta);
      if (!c.label)
        {
          EXPECT_EQ(r.words(), 1u);
          EXPECT_EQ(Smword(u.values[0]), c.after);
        }
      else
        EXPECT_EQ(r.words(), 0u);
    }
  events.clear();
}

// ------------------------------------------------------ invoke wrapper

struct Handled
{
  Zv::Msg_tag result;
  int runs = 0;
  Zv::Utcb const *in = nullptr;
  Zv::Utcb *out = nullptr;
  // Plays the object's handler with a canned result. The pointers it keeps let the test tell the
  // caller's UTCB from the discard area.
  Zv::Msg_tag kinvoke(Mword, Mword, Kernel_entry_frame *, Zv::Utcb const *i, Zv::Utcb *o)
  {
    ++runs;
    in = i;
    out = o;
    return result;
  }
};

// At namespace scope because the lambda that replaces receive_phase captures nothing.
Mword receive_flags;
int receives;

TEST(InvokeWrapper, RepliesOnlyWhereTheFlagsAsk)
{
  auto saved = Kobject_helper::receive_phase;
  Kobject_helper::receive_phase = [](Mword flags, Kernel_entry_frame *, Mword) {
    ++receives;
    receive_flags = flags;
  };

  // No result in the table has this value, so finding it in r[0] proves that no tag was written.
  enum : Mword { Untouched = 0x1234 };
  // Flag 1 runs the handler and flag 2 lets the caller wait. With both, a normal result becomes
  // the tag at once, while 0x2000 in it leaves the tag alone and goes on to receive. With flag 1
  // alone a success is dropped without a tag. An error, 0x8000, is reported wherever the handler
  // ran, even together with 0x2000.
  struct Case
  {
    Mword flags;
    Unsigned32 result;
    bool runs;
    bool discarded;
    Mword tag;
    bool receive;
  } const cases[] = {
    {3, 0x00010000, true, false, 0x00010000, false},
    {3, 0xffea8000, true, false, 0xffea8000, false},    // error
    {3, 0x2000, true, false, Untouched, true},         // no reply: wait
    {3, 0x0000a000, true, false, 0x0000a000, false},    // no reply, but failed
    {7, 0x2000, true, false, Untouched, true},
    {1, 0x00010000, true, true, Untouched, false},
    {1, 0xffea8000, true, true, 0xffea8000, false},
    {2, 0, false, false, Untouched, true},
    {6, 0, false, false, Untouched, true},
    {0, 0, false, false, Untouched, false},
  };
  for (Case const &c : cases)
    {
      Handled h;
      h.result = Zv::Msg_tag(c.result);
      Kernel_entry_frame f{};
      f.r[0] = Untouched;
      Zv::Utcb u{};
      receives = 0;
      Kobject_helper::invoke(&h, c.flags, 3, &f, &u);
      EXPECT_EQ(h.runs, c.runs ? 1 : 0) << c.flags << " " << c.result;
      EXPECT_EQ(f.r[0], c.tag) << c.flags << " " << c.result;
      EXPECT_EQ(receives, c.receive ? 1 : 0) << c.flags << " " << c.result;
      if (c.receive)
        {
          EXPECT_EQ(receive_flags, c.flags);
        }
      if (c.runs)
        {
          EXPECT_EQ(h.in, &u);
          // Without flag 2 nobody waits for the answer, so the handler's output goes to the
          // discard area and not to the caller's UTCB.
          EXPECT_EQ(h.out, c.discarded ? &Kobject_helper::discard : &u);
        }
    }
  Kobject_helper::receive_phase = saved;
}

}
