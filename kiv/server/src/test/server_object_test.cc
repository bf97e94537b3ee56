// The server-object framework against the fake kernel: slots, weak
// references, removal, the deletion IRQ, the meta protocol and the
// request loop's choices.

#include <string.h>

#include <zv/error_codes.h>
#include <zv/protocols.h>

#include "cap_slot_alloc.h"
#include "meta_protocol.h"
#include "null_handler.h"
#include "object_pool.h"
#include "runtime_error.h"
#include "server_loop.h"
#include "test_env.h"

namespace {

using Zv::Msg_tag;

// Unmap masks as masked_unmaps() reports them. They differ in bit 30 alone: without it a
// capability slot is cleared, as for a weak copy, and with it the object's gate goes too.
enum : uint32_t { Unmap_delete_cap = 0x80000002, Unmap_delete_object = 0xc0000002 };

using Kernel = Unit::Cap_kernel;

// The counter is shared by Obj and whatever derives from it, so a test sets it to 0 right before
// the step it measures.
struct Obj : Kiv::Server_object
{
  Msg_tag dispatch(Msg_tag, uint32_t, Zv::Utcb *) override { return Msg_tag(); }
  ~Obj() override { ++deleted; }
  static inline int deleted = 0;
};

// Slots count up from 0x101000 in steps of 0x1000, one page per slot. 0x100000 lies just below the
// first one and belongs to the receive slot.
TEST(CapSlotAlloc, HintAndCapacity)
{
  Kiv::Cap_slot_alloc a;
  EXPECT_EQ(a.alloc(), 0x101000U);
  EXPECT_EQ(a.alloc(), 0x102000U);
  // The first two calls are done, so i = 2 expects 0x103000. The loop takes the remaining slots,
  // which makes the next alloc() fail with the invalid selector instead of wrapping around.
  for (unsigned i = 2; i < Kiv::Cap_slot_alloc::Capacity; ++i)
    ASSERT_EQ(a.alloc(), (0x101 + i) << 12);
  EXPECT_EQ(a.alloc(), uint32_t(ZV_INVALID_CAP));
  a.free(0x100000);                     // the receive slot is never freed
  a.free(0x105000);
  // The hint is an index from 0x101000, so freeing 0x105000 moves it to 0x105 - 0x101 = 4. The
  // ignored free of 0x100000 must not have touched it. Slot 4 is then the one free slot, and a
  // second alloc() fails again.
  EXPECT_EQ(a.hint(), 4U);
  EXPECT_EQ(a.alloc(), 0x105000U);
  EXPECT_EQ(a.alloc(), uint32_t(ZV_INVALID_CAP));
  EXPECT_FALSE(Kiv::Cap_slot_alloc::owns(0x100000));
  EXPECT_FALSE(Kiv::Cap_slot_alloc::owns(0x2101000));
  EXPECT_FALSE(Kiv::Cap_slot_alloc::owns(uint32_t(ZV_INVALID_CAP)));
}

TEST(ServerObject, RegistrationAndRemoval)
{
  // The fake kernel is declared before the pool, so it is destroyed after it and the handler,
  // which points into k, is still there for the pool's last calls.
  Kernel k;
  Kiv::Object_pool pool(&Kiv::Cap_slot_alloc::instance());
  auto *o = new Obj;
  uint32_t const sel = pool.register_server_object(o);
  // This is the last call recorded so far, so registration has to end with the creation of the
  // gate.
  Fake::Call const &gate = Fake::calls.back();
  EXPECT_EQ(gate.tag.label(), ZV_PROTO_FACTORY);
  // The object's address travels as the third word. It comes back as the label of requests, with
  // the rights in its two low bits.
  EXPECT_EQ(gate.mr, (std::vector<uint32_t>{0, 0x40001, uint32_t(reinterpret_cast<uintptr_t>(o)),
                                            8, 0x3037}));
  // Registration returns the bare slot while obj_cap() carries 0x10 as well, so code that compares
  // slots must mask the low 12 bits first.
  EXPECT_EQ(o->obj_cap(), sel | 0x10);
  EXPECT_EQ(o->pool(), &pool);

  Obj::deleted = 0;
  // The destructor does the whole removal: it unmaps the gate, relabels what is queued and gives
  // the slot back. The relabelling has to be the last call: once the gate is gone no new request
  // can arrive with the old label.
  delete o;
  EXPECT_EQ(k.masked_unmaps(), (std::vector<std::pair<uint32_t, uint32_t>>{{Unmap_delete_object, sel | 0x37}}));
  // Queued requests go to the null handler.
  Fake::Call const &relabel = Fake::calls.back();
  // The mask 0xfffffffc leaves out the two rights bits, so labels of this object with rights 0 to
  // 3 all match. Without the new label a queued request would be dispatched to freed memory.
  EXPECT_EQ(relabel.mr, (std::vector<uint32_t>{6, 0xfffffffc, uint32_t(reinterpret_cast<uintptr_t>(o)),
                                               0xffffffff,
                                               uint32_t(reinterpret_cast<uintptr_t>(&Kiv::null_handler()))}));
  EXPECT_TRUE(Kiv::Cap_slot_alloc::owns(sel));
  EXPECT_EQ(Kiv::Cap_slot_alloc::instance().alloc(), sel) << "the slot is free again";
  // The allocator instance outlives the test, so the slot taken for the check goes back.
  Kiv::Cap_slot_alloc::instance().free(sel);
}

// The first reference creates a copy of the gate capability, later ones use the same copy, and
// removing the last one unmaps it.
TEST(ServerObject, WeakReferencesShareOneCopy)
{
  Kernel k;
  Kiv::Object_pool pool(&Kiv::Cap_slot_alloc::instance());
  Obj o;
  pool.register_server_object(&o);
  cxx::Weak_ref<Obj> r1, r2, r3;
  o.add_weak_ref(&r1);
  uint32_t const copy = o.weak_copy();
  EXPECT_FALSE(copy & ZV_INVALID_CAP_BIT);
  o.add_weak_ref(&r2);
  o.add_weak_ref(&r3);
  EXPECT_EQ(o.weak_copy(), copy);
  EXPECT_EQ(r2.get(), &o);
  EXPECT_TRUE(k.masked_unmaps().empty());

  o.remove_weak_ref(&r2);               // from the middle of the list
  o.remove_weak_ref(&r3);
  EXPECT_TRUE(k.masked_unmaps().empty());
  EXPECT_EQ(r1.get(), &o);
  o.remove_weak_ref(&r1);
  // Three references went but there is one unmap, of the copy and with the mask that spares the
  // gate: the object itself is still alive.
  EXPECT_EQ(k.masked_unmaps(), (std::vector<std::pair<uint32_t, uint32_t>>{{Unmap_delete_cap, copy | 0x37}}));
  // An invalid selector marks that there is no copy, so the next reference does not rely on the
  // slot just unmapped.
  EXPECT_TRUE(o.weak_copy() & ZV_INVALID_CAP_BIT);

  // A dying object clears the references it still has.
  o.add_weak_ref(&r1);
  o.add_weak_ref(&r2);
  // The object is automatic and will be destroyed again at the end of the scope, so after the
  // explicit destructor call a new one has to be built in its place.
  o.~Obj();
  new (&o) Obj;
  EXPECT_EQ(r1.get(), nullptr);
  EXPECT_EQ(r2.get(), nullptr);
}

// The handler walks the pool's life list and deletes objects whose gate the capability query no
// longer finds. A deletion may remove further entries, so the walk cannot hold on to a next
// pointer taken beforehand.
TEST(ServerObject, DeletionIrqDeletesObjectsWhoseGateIsGone)
{
  Kernel k;
  Kiv::Object_pool pool(&Kiv::Cap_slot_alloc::instance());
  // Making an object deletes the ones its maker links behind it.
  struct Maker : Obj
  {
    Obj *child = nullptr;
    // The child is deleted before Maker's own Obj part, so one deletion adds 2 to the counter.
    ~Maker() override { delete child; }
  };
  auto *a = new Obj, *c = new Obj;
  auto *m = new Maker;
  // The casts give the braced list one element type; Obj and Maker pointers together would not
  // deduce.
  for (Kiv::Server_object *o : {static_cast<Kiv::Server_object *>(a), static_cast<Kiv::Server_object *>(m),
                                static_cast<Kiv::Server_object *>(c)})
    pool.register_server_object(o);
  m->child = new Obj;
  pool.register_server_object(m->child);
  // Pushed from the back to the front, so that m's child directly follows m. That is the hard
  // case: the entry after the dying one vanishes with it.
  pool.life().push_front(c);
  pool.life().push_front(m->child);
  pool.life().push_front(m);
  pool.life().push_front(a);            // a, m, m's child, c

  // The fake keeps bare slots, hence the mask. The child's gate stays valid, so the child can go
  // only through its maker's destructor.
  k.caps.erase(m->obj_cap() & ~0xfffU);  // m's gate died
  Obj::deleted = 0;
  // An interrupt has no sender waiting, so the handler asks the loop not to reply.
  EXPECT_EQ(pool.deletion_irq()->dispatch(Msg_tag(), 0, &Fake::utcb).label(), -ZV_ENOREPLY);
  EXPECT_EQ(Obj::deleted, 2);
  // The list must close over both removed entries, from a straight to c.
  EXPECT_EQ(pool.life().front(), a);
  EXPECT_EQ(a->next_item(), c);
  EXPECT_EQ(c->next_item(), nullptr);
  delete a;
  delete c;
}

// Operation 0 gives 1, operation 1 describes an interface by index, and operation 2 asks whether a
// protocol is supported. The IRQ protocol is found only through the base type, so that case needs
// the search to follow the bases.
TEST(MetaProtocol, Replies)
{
  static Zv::Type_info const base{&typeid(Zv::Icu), nullptr, 0, ZV_PROTO_IRQ};
  static Zv::Type_info const *const bases[] = {&base};
  static Zv::Type_info const ns{&typeid(Orvu::Namespace), bases, 1, ZV_PROTO_NAMESPACE};
  struct { unsigned words, items; uint32_t mr0, mr1; long label; unsigned reply_words; } const cases[] = {
    {1, 0, 0, 0, 1, 0},
    {2, 0, 1, 0, 0, 7},
    {2, 0, 1, 1, -ZV_ERANGE, 0},
    {1, 0, 1, 0, -ZV_EMSGTOOSHORT, 0},
    {2, 0, 2, ZV_PROTO_NAMESPACE, 1, 0},
    {2, 0, 2, uint32_t(ZV_PROTO_IRQ), 1, 0},
    {2, 0, 2, 0, 0, 0},
    {2, 0, 2, ZV_PROTO_DATASPACE, 0, 0},
    {2, 0, 3, 0, -ZV_ENOSYS, 0},
    {0, 0, 0, 0, -ZV_EMSGTOOSHORT, 0},
    {60, 2, 0, 0, -ZV_EMSGTOOSHORT, 0},
  };
  for (auto const &c : cases)
    {
      Zv::Utcb u{};
      u.values[0] = c.mr0;
      u.values[1] = c.mr1;
      Msg_tag const r = Kiv::meta_dispatch(ns, Msg_tag(ZV_PROTO_META, c.words, c.items, 0), &u);
      EXPECT_EQ(r.label(), c.label) << c.mr0 << " " << c.mr1;
      EXPECT_EQ(r.words(), c.reply_words) << c.mr0 << " " << c.mr1;
    }
  // Reads the content of the description: protocol, length with the terminating zero (17 + 1 =
  // 18), then the name. With two words ahead and 18 bytes rounded up to 5 words, the reply has the
  // 7 words of the table.
  Zv::Utcb u{};
  u.values[0] = 1;
  Kiv::meta_dispatch(ns, Msg_tag(ZV_PROTO_META, 2, 0, 0), &u);
  EXPECT_EQ(u.values[0], uint32_t(ZV_PROTO_NAMESPACE));
  EXPECT_EQ(u.values[1], 18U);
  EXPECT_STREQ(reinterpret_cast<char const *>(&u.values[2]), "N4Orvu9NamespaceE");
}

// The null handler's interface has a name, and nothing else of the
// registers goes out: no stale words of another request.
TEST(MetaProtocol, NullHandlerSendsNothingStale)
{
  Zv::Utcb u;
  // The pattern makes words the handler did not write visible in the reply.
  memset(&u, 0xaa, sizeof(u));
  u.values[0] = 1;
  u.values[1] = 0;
  Msg_tag const r = Kiv::null_handler().dispatch(Msg_tag(ZV_PROTO_META, 2, 0, 0), 0, &u);
  EXPECT_EQ(r.label(), 0);
  EXPECT_EQ(u.values[0], 0U);
  EXPECT_EQ(u.values[1], 14U);
  // Two words plus the name rounded up: (14 + 11) / 4 = 6 words, which leaves 16 bytes for 14
  // bytes of name.
  EXPECT_EQ(r.words(), (14U + 11) / 4);
  char const *name = reinterpret_cast<char const *>(&u.values[2]);
  EXPECT_STREQ(name, "N2Zv7KobjectE");
  // Bytes 14 and 15 are padding but are sent with the last word, so they have to be cleared.
  for (unsigned i = 14; i < (r.words() - 2) * 4; ++i)
    EXPECT_EQ(name[i], 0) << i;
  // This is also the answer a queued request gets after its object was deleted and its label
  // redirected here.
  EXPECT_EQ(Kiv::null_handler().dispatch(Msg_tag(ZV_PROTO_NAMESPACE, 1, 0, 0), 0, &u).label(),
            -ZV_EBADPROTO);
}

TEST(ServerLoop, AnswersAtTheBoundary)
{
  // Answers with label 5 when code is 0 and throws otherwise, so the reply tells which way the
  // loop took.
  struct Thrower : Kiv::Server_object
  {
    long code;
    explicit Thrower(long c) : code(c) {}
    Msg_tag dispatch(Msg_tag, uint32_t, Zv::Utcb *) override
    {
      if (code)
        Zv::throw_error(code);
      return Msg_tag(5, 1, 0, 0);
    }
  };
  Thrower ok(0), missing(-ZV_ENOENT), odd(-2017);
  // Builds a label as the gate delivers it: the object's address with the rights in the low bits,
  // which the alignment leaves free.
  auto label = [](Kiv::Server_object &o, unsigned rights) {
    return uint32_t(reinterpret_cast<uintptr_t>(&o)) | rights;
  };
  Kiv::debug_mask = 0;
  // Label 3 is rights without an address and gives -ZV_ENOENT, not a call through null. An
  // exception message gets no reply even with a valid object; had dispatch() run, the label would
  // be 5.
  struct { Msg_tag tag; uint32_t label; long reply; } const cases[] = {
    {Msg_tag(0x4000, 1, 0, 0), label(ok, 3), 5},
    {Msg_tag(0x4000, 1, 0, 0), label(missing, 1), -ZV_ENOENT},
    {Msg_tag(0x4000, 1, 0, 0), label(odd, 0), -2017},
    {Msg_tag(0x4000, 1, 0, 0), 3, -ZV_ENOENT},
    {Msg_tag(ZV_PROTO_EXCEPTION, 20, 0, 0), label(ok, 0), -ZV_ENOREPLY},
    {Msg_tag(ZV_PROTO_EXCEPTION, 20, 0, 0), 0, -ZV_ENOREPLY},
  };
  for (auto const &c : cases)
    {
      Msg_tag const r = Kiv::handle_request(c.tag, c.label, &Fake::utcb);
      EXPECT_EQ(r.label(), c.reply) << std::hex << c.label;
      if (c.reply < 0)
        {
          // An error travels in the label alone, so no stale words go out with it.
          EXPECT_EQ(r.words(), 0U);
        }
    }
  // The same paths with the debug output on; -ZV_ENOENT shows up in the text as -2.
  Kiv::debug_mask = Kiv::Dbg::Server | Kiv::Dbg::Exceptions;
  std::string const out = Unit::output_of([&] {
    Kiv::handle_request(Msg_tag(0x4000, 1, 0, 0), label(missing, 0), &Fake::utcb);
    Kiv::handle_request(Msg_tag(ZV_PROTO_EXCEPTION, 1, 0, 0), 0, &Fake::utcb);
  });
  EXPECT_NE(out.find(": object is a "), std::string::npos) << out;
  EXPECT_NE(out.find("reply(exception) = -2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("KIV: unhandled exception...\n"), std::string::npos) << out;
}

}
