// Name spaces against the fake kernel: query, register and unlink as
// tables of requests, path resolution and what an entry owns.

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/namespace_protocol.h>
#include <zv/protocols.h>

#include "cap_slot_alloc.h"
#include "name_space.h"
#include "object_pool.h"
#include "runtime_error.h"
#include "test_env.h"

namespace {

using Zv::Msg_tag;
namespace Ns = Zv::Ns;

// In the low bits of an object flexpage R is 4, S is 2 and W is 1, on top of 0x30, so Rs_item is
// 0x36. Fixture enters Live_cap in the fake kernel's capabilities and leaves Dead_cap out, which
// is what makes one live and the other dead.
enum : uint32_t
{
  W = ZV_CAP_FPAGE_W,
  R_item = 0x34, Rw_item = 0x35, Rs_item = 0x36,   // object flexpage bits and rights
  Unmap_delete_cap = 0x80000002,
  Live_cap = 0x7f0000, Dead_cap = 0x7f1000,        // slots outside the slot allocator's
};

// The two message words of a typed item; send() puts them right behind the untyped words.
struct Item
{
  uint32_t w0, w1;
};

// What a reply carried: the label, the rest of a query's name and the
// item's flexpage.
struct Answer
{
  // Zero or Ns::Partly_resolved on success, a negative error code otherwise. On an error the other
  // two fields are empty and 0.
  long label;
  std::string rest;
  uint32_t fpage;
};

// A request of the head words and the name behind its length word (len:
// the length word when it is not the name's), with an optional item.
Answer send(Kiv::Name_space &ns, std::vector<uint32_t> w, std::string const &name,
            uint32_t rights = W, Item const *item = nullptr, uint32_t len = ~1U)
{
  // ~1U asks for the real length. ~0U could not serve for that, since MessageChecks sends it as a
  // bad length.
  w.push_back(len == ~1U ? uint32_t(name.size()) : len);
  size_t const at = w.size();
  // The name is padded to whole words: the five bytes of "a/b/c" take (5 + 3) / 4 = 2.
  w.resize(at + (name.size() + 3) / 4);
  memcpy(&w[at], name.data(), name.size());
  Zv::Utcb &u = Fake::utcb;
  memcpy(u.values, w.data(), w.size() * 4);
  if (item)
    {
      u.values[w.size()] = item->w0;
      u.values[w.size() + 1] = item->w1;
    }
  Msg_tag r;
  try
    {
      // The label is the object's address with the sender's rights in its low bits. Register and
      // unlink need W there, while a query works without it.
      r = ns.dispatch(Msg_tag(ZV_PROTO_NAMESPACE, unsigned(w.size()), item ? 1 : 0, 0),
                      uint32_t(reinterpret_cast<uintptr_t>(&ns)) | rights, &u);
    }
  catch (Zv::Runtime_error const &e)
    {
      // The number of a thrown error lands in the same field as a returned label, so the tables
      // need not tell the two ways of failing apart.
      return {e.err_no(), "", 0};
    }
  if (r.label() < 0)
    return {r.label(), "", 0};
  if (!r.items())
    return {r.label(), "", 0};
  // The reply has the length of the unresolved rest in MR1 and its bytes from MR2 on. The item
  // follows the r.words() untyped words, and its second word is the flexpage.
  return {r.label(), std::string(reinterpret_cast<char const *>(&u.values[2]), u.values[1]),
          u.values[r.words() + 1]};
}

// No rights are passed, so each query in these tests also shows that reading needs no W.
Answer query(Kiv::Name_space &ns, std::string const &name)
{ return send(ns, {Ns::Op_query}, name, 0); }

Answer reg(Kiv::Name_space &ns, uint32_t flags, std::string const &name, Item const *item,
           uint32_t rights = W)
{ return send(ns, {Ns::Op_register, flags}, name, rights, item); }

Answer unlink(Kiv::Name_space &ns, std::string const &name, uint32_t rights = W)
{ return send(ns, {Ns::Op_unlink}, name, rights); }

// A registered server object (its gate exists in the fake kernel).
struct Obj : Kiv::Server_object
{
  // Registering gives the object its gate. Without it obj_cap() is no usable selector, as the
  // unregistered "sub" in DumpInNameOrder shows with fffff800.
  Obj() { Kiv::Object_pool::instance().register_server_object(this); }
  Msg_tag dispatch(Msg_tag, uint32_t, Zv::Utcb *) override { return Msg_tag(); }
  uint32_t gate() const { return obj_cap() & ~0xfffU; }
  // What a client's item carries when it names an object of this server: the address, with the
  // rights the client holds in the low bits.
  uint32_t label(unsigned rights) const { return uint32_t(reinterpret_cast<uintptr_t>(this)) | rights; }
};

// A registered name space with entries of every kind.
struct Fixture
{
  // The fake kernel is the first member, so it exists before the objects get their gates and is
  // still there while the destructor deletes them.
  Unit::Cap_kernel k;
  Kiv::Name_space *ns;
  Kiv::Name_space *dir;
  Obj *obj, *gone;

  Fixture()
  {
    Kiv::Object_pool::instance();
    k.caps.insert(Live_cap);
    ns = new Kiv::Name_space;
    Kiv::Object_pool::instance().register_server_object(ns);
    dir = new Kiv::Name_space;
    Kiv::Object_pool::instance().register_server_object(dir);
    obj = new Obj;
    gone = new Obj;
    // "a" is the beginning of "ab", so a lookup that compares too few bytes would find the wrong
    // one.
    cap("a", Ns::Rw, Live_cap);
    cap("ab", 0, Live_cap);
    cap("dead", 0, Dead_cap);
    local("dir", 0, dir);
    local("s", Ns::Strong, obj);
    local("gone", 0, gone);
    ns->insert(new Kiv::Entry("none", 4, 0));
    ns->add_static_cap("sdead", 0, Dead_cap);
    ns->add_static_cap("static", Ns::Rw, Live_cap);
    // This comes after the entry is in place: the entry stays, but its weak reference no longer
    // leads to an object.
    delete gone;
  }

  ~Fixture()
  {
    // The name space goes before dir and obj because its entries refer to them.
    delete ns;
    delete dir;
    delete obj;
  }

  void cap(char const *name, uint32_t flags, uint32_t sel)
  {
    // The entry gets its capability before it is inserted, so the name space never holds it half
    // set up. Nothing here deletes it afterwards; the name space has it from then on.
    auto *e = new Kiv::Entry(name, unsigned(strlen(name)), flags);
    e->set_cap(sel);
    ns->insert(e);
  }

  void local(char const *name, uint32_t flags, Kiv::Server_object *o)
  {
    auto *e = new Kiv::Entry(name, unsigned(strlen(name)), flags);
    e->set_object(o);
    ns->insert(e);
  }
};

TEST(NameSpace, Query)
{
  Fixture f;
  uint32_t const live = Live_cap | R_item, dir = (f.dir->obj_cap() & ~0xfffU) | R_item;
  // Just the first component is looked up, even if it is a name space of this server: "dir/vek"
  // answers with dir and leaves "vek" to the client. "a/" leaves nothing and counts as fully
  // resolved. -ZV_EAGAIN means that the name exists without an object, -ZV_ENOENT that it leads
  // nowhere.
  struct { char const *name; long label; char const *rest; uint32_t fpage; } const cases[] = {
    {"a", 0, "", Live_cap | Rw_item},
    {"ab", 0, "", live},
    {"a/b/c", Ns::Partly_resolved, "b/c", Live_cap | Rw_item},
    {"a/", 0, "", Live_cap | Rw_item},
    {"dir/vek", Ns::Partly_resolved, "vek", dir},
    {"s", 0, "", f.obj->gate() | Rs_item},
    {"static", 0, "", Live_cap | Rw_item},
    {"abc", -ZV_ENOENT, "", 0},
    {"", -ZV_ENOENT, "", 0},
    {"/a", -ZV_ENOENT, "", 0},
    {"none", -ZV_EAGAIN, "", 0},
    {"gone", -ZV_EAGAIN, "", 0},
    {"dead", -ZV_ENOENT, "", 0},
    {"sdead", -ZV_ENOENT, "", 0},
  };
  for (auto const &c : cases)
    {
      Answer const a = query(*f.ns, c.name);
      EXPECT_EQ(a.label, c.label) << c.name;
      EXPECT_EQ(a.rest, c.rest) << c.name;
      EXPECT_EQ(a.fpage, c.fpage) << c.name;
    }
  // A dead capability takes its entry along, unless it is static.
  EXPECT_EQ(f.ns->find("dead", 4), nullptr);
  EXPECT_NE(f.ns->find("sdead", 5), nullptr);
}

TEST(NameSpace, MessageChecks)
{
  Fixture f;
  // "a" resolves, but the remaining Max_name - 2 bytes would have to travel back together with the
  // item.
  std::string const long_rest = "a/" + std::string(Ns::Max_name - 2, 'x');
  // "a" fills one word, so a length of 5 or 8 reaches past the message. ~0U would slip through a
  // careless check: rounding up to words adds 3, which wraps to 2 in 32 bits and gives no words at
  // all.
  struct { std::vector<uint32_t> head; std::string name; uint32_t len; long label; } const cases[] = {
    {{Ns::Op_query}, "a", ~0U, -ZV_EMSGTOOSHORT},
    {{Ns::Op_query}, "a", 5, -ZV_EMSGTOOSHORT},             // beyond the message
    {{Ns::Op_query}, long_rest, ~1U, -ZV_EMSGTOOLONG},      // no room for the item
    {{Ns::Op_register, 0}, "b", ~0U, -ZV_EMSGTOOSHORT},
    {{Ns::Op_register, 0}, "b", 8, -ZV_EMSGTOOSHORT},
    {{Ns::Op_unlink}, "a", ~0U, -ZV_EMSGTOOSHORT},
    {{Ns::Op_unlink}, "a", 5, -ZV_EMSGTOOSHORT},
    {{2}, "a", ~1U, -ZV_ENOSYS},
    {{9}, "a", ~1U, -ZV_ENOSYS},
  };
  for (auto const &c : cases)
    EXPECT_EQ(send(*f.ns, c.head, c.name, W, nullptr, c.len).label, c.label)
      << c.head[0] << " " << c.name.size();
  // send() puts a length word into its messages, so those that end before it are built by hand. In
  // the one with zero words MR0 still holds an operation, which must not be acted upon.
  Zv::Utcb &u = Fake::utcb;
  uint32_t const label = uint32_t(reinterpret_cast<uintptr_t>(f.ns)) | W;
  u.values[0] = Ns::Op_query;
  EXPECT_EQ(f.ns->dispatch(Msg_tag(ZV_PROTO_NAMESPACE, 1, 0, 0), label, &u).label(),
            -ZV_EMSGTOOSHORT);
  u.values[0] = Ns::Op_register;
  u.values[1] = 0;
  EXPECT_EQ(f.ns->dispatch(Msg_tag(ZV_PROTO_NAMESPACE, 2, 0, 0), label, &u).label(),
            -ZV_EMSGTOOSHORT);
  EXPECT_EQ(f.ns->dispatch(Msg_tag(ZV_PROTO_NAMESPACE, 0, 0, 0), label, &u).label(),
            -ZV_EMSGTOOSHORT);
  EXPECT_EQ(f.ns->dispatch(Msg_tag(0x4711, 1, 0, 0), label, &u).label(), -ZV_EBADPROTO);
}

TEST(NameSpace, Register)
{
  // The item a request carries: none, a capability in the receive slot,
  // the target's label with the sender's rights, or a bad first word.
  enum Kind { No_item, Empty, Local_w, Local_s, Own, Nothing_mapped, Low_label };
  // Each row starts from a new Fixture, so "n" is free and the other names are as set up there.
  // Besides the reply, a row states what a query finds afterwards, which shows whether a refused
  // request left the old entry alone.
  struct
  {
    char const *name;
    uint32_t flags;
    Kind item;
    uint32_t rights;
    long label;
    long query;                         // the label of a query afterwards
    uint32_t fpage;                     // its flexpage's low bits, on the target's gate
  } const cases[] = {
    {"n", Ns::Rw, Local_w, 0, -ZV_EPERM, -ZV_ENOENT, 0},
    {"", 0, Local_w, W, -ZV_EINVAL, -ZV_ENOENT, 0},
    {"x/y", 0, Local_w, W, -ZV_EINVAL, -ZV_ENOENT, 0},
    {"n", 0, Own, W, -ZV_EINVAL, -ZV_ENOENT, 0},
    {"n", 0, Nothing_mapped, W, -ZV_EINVAL, -ZV_ENOENT, 0},
    {"n", 0, Low_label, W, -ZV_EINVAL, -ZV_ENOENT, 0},
    {"n", 0, No_item, W, 0, -ZV_EAGAIN, 0},
    {"n", 0, Empty, W, 0, -ZV_EAGAIN, 0},
    {"n", 0xf, Local_w, W, 0, 0, Rw_item},             // S dropped: R and W
    {"n", 0xf, Local_s, W, 0, 0, Rs_item},             // W dropped: R and S
    {"n", 0x7, Local_w, W, 0, 0, Rw_item},
    {"n", 0x0, Local_w, W, 0, 0, R_item},
    {"a", 0, Local_w, W, -ZV_EEXIST, 0, ~0U},          // the old entry stays
    {"a", Ns::Overwrite, Local_w, W, 0, 0, R_item},
    {"static", Ns::Overwrite, Local_w, W, -ZV_EEXIST, 0, ~0U},
    {"sdead", 0, Local_w, W, -ZV_EEXIST, -ZV_ENOENT, 0},
    {"dead", 0, Local_w, W, 0, 0, R_item},             // a dead capability is replaced
    {"gone", 0, Local_w, W, 0, 0, R_item},             // and an object that died
    {"none", 0, Local_w, W, 0, 0, R_item},             // and a name without object
  };
  for (auto const &c : cases)
    {
      Fixture f;
      Obj &target = *new Obj;
      // The order is that of Kind, whose values index this array. The sender's rights limit the
      // flags: 0xf through a label with W gives R and W, and R remains even for flags 0. The last
      // label is just 2, with no object address in it.
      Item const items[] = {{0, 0}, {0, 0}, {0x3c, target.label(W)},
                            {0x3c, target.label(ZV_CAP_FPAGE_S)}, {0x3e, 0}, {0x3a, 0},
                            {0x3c, 2}};
      SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags));
      EXPECT_EQ(reg(*f.ns, c.flags, c.name, c.item == No_item ? nullptr : &items[c.item],
                    c.rights).label, c.label);
      Answer const q = query(*f.ns, c.name);
      EXPECT_EQ(q.label, c.query);
      // ~0U expects the old capability of "a" or "static", 0 expects no item, and other values are
      // put on the target's gate.
      uint32_t const fpage = c.fpage == ~0U ? Live_cap | Rw_item : c.fpage ? target.gate() | c.fpage : 0;
      EXPECT_EQ(q.fpage, fpage);
      // The new entry may refer to the target. The pointer is cleared afterwards because the
      // Fixture destructor deletes it again, which does nothing for null.
      delete f.ns;                      // before the target
      f.ns = nullptr;
      delete &target;
    }
}

TEST(NameSpace, RegisteredCapabilityGetsItsOwnSlot)
{
  Fixture f;
  Item const mapped{0x38, 0};
  // The search starts behind the calls recorded so far, so a map made during set-up cannot be
  // mistaken for the grant.
  size_t const before = Fake::calls.size();
  ASSERT_EQ(reg(*f.ns, Ns::Rw, "cap", &mapped).label, 0);
  // The received capability is granted from the receive slot.
  auto const grant = std::find_if(Fake::calls.begin() + before, Fake::calls.end(),
                                  [](Fake::Call const &c) {
                                    return c.tag.label() == ZV_PROTO_TASK && c.mr[0] == 0;
                                  });
  ASSERT_NE(grant, Fake::calls.end());
  // The destination word has the slot in its upper bits and control bits in the low 12, which are
  // compared separately below.
  uint32_t const slot = grant->mr[1] & ~0xfffU;
  EXPECT_TRUE(Kiv::Cap_slot_alloc::owns(slot));
  EXPECT_EQ(grant->mr[1] & 0xfffU, 0xeaU);
  // The source is the receive slot at 0x100000, with all of the low bits 0x3f set.
  EXPECT_EQ(grant->mr[2], 0x10003fU);
  Kiv::Entry const *e = f.ns->find("cap", 3);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->flags(), 0x505U);
  EXPECT_EQ(query(*f.ns, "cap").fpage, slot | Rw_item);

  // Unlinking frees the slot and deletes the capability.
  ASSERT_EQ(unlink(*f.ns, "cap").label, 0);
  // 0x37 covers R, W and S, so no right on the slot is left behind.
  EXPECT_EQ(Unit::Cap_kernel::masked_unmaps().back(),
            std::make_pair(uint32_t(Unmap_delete_cap), slot | 0x37));
  // Getting the same slot again proves that it was free. It is given back at once so that the test
  // keeps nothing.
  EXPECT_EQ(Kiv::Cap_slot_alloc::instance().alloc(), slot);
  Kiv::Cap_slot_alloc::instance().free(slot);
}

TEST(NameSpace, RegisterWithoutFreeSlotFails)
{
  Fixture f;
  Item const mapped{0x38, 0};
  std::vector<uint32_t> taken;
  // Takes slots until alloc() reports exhaustion through the invalid bit. They are noted so that
  // they can all be returned below.
  for (uint32_t s; !((s = Kiv::Cap_slot_alloc::instance().alloc()) & ZV_INVALID_CAP_BIT);)
    taken.push_back(s);
  EXPECT_EQ(reg(*f.ns, Ns::Rw, "cap", &mapped).label, -ZV_ENOMEM);
  // A failed registration must not leave an entry without an object, which queries would answer
  // with -ZV_EAGAIN.
  EXPECT_EQ(f.ns->find("cap", 3), nullptr);
  // A name registered over an old entry keeps the old one.
  EXPECT_EQ(reg(*f.ns, Ns::Overwrite, "a", &mapped).label, -ZV_ENOMEM);
  EXPECT_EQ(query(*f.ns, "a").fpage, Live_cap | Rw_item);
  for (uint32_t s : taken)
    Kiv::Cap_slot_alloc::instance().free(s);
  // The same request now succeeds, so the failure left nothing behind that blocks the name.
  EXPECT_EQ(reg(*f.ns, Ns::Rw, "cap", &mapped).label, 0);
}

TEST(NameSpace, Unlink)
{
  // The last field names the entry that must have disappeared, or is null if the request is
  // refused. "a/x/y" removes "a", since what follows the first component is not looked at.
  struct { char const *name; uint32_t rights; long label; char const *gone; } const cases[] = {
    {"a", W, 0, "a"},
    {"a/x/y", W, 0, "a"},               // the first component's entry
    {"ab", 0, -ZV_EPERM, nullptr},
    {"abc", W, -ZV_ENOENT, nullptr},
    {"static", W, -ZV_EACCESS, nullptr},
    {"none", W, 0, "none"},
    {"s", W, 0, "s"},
  };
  for (auto const &c : cases)
    {
      Fixture f;
      EXPECT_EQ(unlink(*f.ns, c.name, c.rights).label, c.label) << c.name;
      // The other names are checked too, so a request that removes the wrong entry, such as "ab"
      // for "a", fails here.
      for (char const *n : {"a", "ab", "static", "none", "s"})
        EXPECT_EQ(f.ns->find(n, unsigned(strlen(n))) == nullptr, c.gone && !strcmp(c.gone, n))
          << c.name << " " << n;
    }
}

TEST(NameSpace, UnlinkedLocalEntryDropsItsWeakReference)
{
  Fixture f;
  // The entry "s" holds the one weak reference to obj, so none may remain once it is unlinked.
  EXPECT_TRUE(f.obj->has_weak_refs());
  ASSERT_EQ(unlink(*f.ns, "s").label, 0);
  EXPECT_FALSE(f.obj->has_weak_refs());
}

TEST(NameSpace, Resolve)
{
  Unit::Cap_kernel k;
  Kiv::Object_pool::instance();
  // Entries live in the container of their name space's heap.
  auto &root = *new Kiv::Name_space, &rom = *new Kiv::Name_space;
  auto *vek = new Obj;
  // These entries are static: they tie together objects that the test owns and deletes itself.
  root.add_static_entry("rom", 0, &rom);
  root.add_static_cap("log", 5, Live_cap);
  rom.add_static_entry("vek", 0, vek);
  // Unlike a query, resolve() walks on through local name spaces, so "rom/vek" leads to vek
  // itself. A trailing slash asks for an empty component, which does not exist, so "rom/" finds
  // nothing although "a/" succeeds as a query.
  struct { char const *path; Kiv::Server_object const *found; } const cases[] = {
    {"rom/vek", vek},
    {"rom", &rom},
    {"rom/", nullptr},
    {"rom/x", nullptr},
    {"rom/vek/x", nullptr},             // a file has no components behind it
    {"log", nullptr},                   // not an object of the root task
    {"x", nullptr},
    {"", nullptr},
  };
  for (auto const &c : cases)
    {
      Kiv::Entry const *e = root.resolve(Kiv::Cstr{c.path, unsigned(strlen(c.path))});
      EXPECT_EQ(e ? e->object() : nullptr, c.found) << c.path;
    }

  // The mask is global, so it is put back after the two traced calls.
  uint32_t const mask = Kiv::debug_mask;
  Kiv::debug_mask = Kiv::Dbg::Ns;
  std::string const found = Unit::output_of([&] { root.resolve(Kiv::Cstr{"rom/vek", 7}); });
  std::string const failed = Unit::output_of([&] { root.resolve(Kiv::Cstr{"rom/x/y", 7}); });
  Kiv::debug_mask = mask;
  char want[128];
  snprintf(want, sizeof(want), "KIV[ns]: resolve 'rom/vek':  'rom' 'vek': found object: %p "
           "(PKN3Kiv13Server_objectE)\n", static_cast<void *>(vek));
  EXPECT_EQ(found, want);
  // The remainder begins with the component that failed: "x" was tried and not found, so 'x/y' is
  // left and not just 'y'.
  EXPECT_EQ(failed, "KIV[ns]: resolve 'rom/x/y':  'rom' 'x': resolution failed: 'x/y' remaining\n");
  // The name spaces are deleted from the top down, each before the objects its entries refer to.
  delete &root;
  delete &rom;
  delete vek;
}

TEST(NameSpace, DumpInNameOrder)
{
  Unit::Cap_kernel k;
  Kiv::Object_pool::instance();
  auto &root = *new Kiv::Name_space, &sub = *new Kiv::Name_space;
  auto &o = *new Obj;
  // The names go in as "zz", "sub", "a" and must come out sorted.
  root.add_static_cap("zz", 5, 0x5000);
  root.add_static_entry("sub", 0, &sub);
  sub.add_static_entry("obj", 0, &o);
  root.add_static_cap("a", 0xd, 0x6000);
  std::string const out = Unit::output_of([&] { root.dump(true); });
  char want[256];
  // Flags are printed in decimal: 2317 is 0x90d, the 0xd given above with 0x900 added, and 2816 is
  // 0xb00 for the entries with an object. The entries of "sub" follow it, indented by two more
  // spaces.
  snprintf(want, sizeof(want),
           "  a -> [C:6000] f=2317\n"
           "  sub -> [C:fffff800] o=%lx f=2816\n"
           "    obj -> [C:%x] o=%lx f=2816\n"
           "  zz -> [C:5000] f=2309\n",
           (unsigned long)&sub, o.gate(), (unsigned long)&o);
  EXPECT_EQ(out, want);
  delete &root;
  delete &sub;
  delete &o;
}

}
