#include "syscalls.h"

#include <functional>

#include <gtest/gtest.h>

#include <zv/cap_selector.h>
#include <zv/ipc_error.h>
#include <zv/msg_tag.h>

#include "ipc_env.h"
#include "obj_space.h"
#include "task.h"
#include "thread.h"

namespace {

using Zv::Msg_tag;
using Task_env::Obj;

enum : Mword
{
  Never = 0,
  Rcv_zero = 0x400,
  Self = ZV_INVALID_CAP,
  Reply_and_wait = Self | Mword(ZV_SYSF_REPLY_AND_WAIT),
};

Kobject_interface *face(Thread *t) { return static_cast<Kobject *>(t); }

struct Syscall_target_test : Ipc_env::Test
{
  Thread *s = nullptr, *r = nullptr;

  void SetUp() override
  {
    Ipc_env::Test::SetUp();
    s = thread(ta, 3);
    r = thread(tb, 3);
  }

  // Runs check while r holds the reply capability of s's call through a
  // capability with the given rights: r waits openly, s calls it.
  void with_reply_partner(Mword rights, std::function<void()> check)
  {
    run(r);
    Kernel_entry_frame *rf = frame(r, Msg_tag(), Never);
    bool sent = false, checked = false;
    Sim::on_switch = [&](Context *, Context *to) {
      if (to == r && sent && !checked)
        {
          checked = true;
          ASSERT_EQ(r->reply_partner(), reinterpret_cast<Mword>(s) | rights);
          check();
        }
      if (to != s || sent)
        return;
      sent = true;
      // The call's receive gives up at once once r has the message.
      Kernel_entry_frame *sf = frame(s, Msg_tag(0x33, 0, 0, 0), Rcv_zero);
      s->ipc_send_receive(Msg_tag(sf->r[0]), 0x40, r, true, r, Rcv_zero, sf, rights);
    };
    r->ipc_send_receive(Msg_tag(rf->r[0]), 0, nullptr, true, nullptr, Never, rf, 3);
    Sim::on_switch = nullptr;
    EXPECT_TRUE(checked);
  }
};

// The reply bit wins over the self bit: a server's reply-and-wait on the
// invalid capability goes to its caller.
TEST_F(Syscall_target_test, ReplyBitIsTestedBeforeTheSelfBit)
{
  with_reply_partner(1, [&] {
    Syscall_target const t = Syscall_target::find(r, Reply_and_wait, false);
    EXPECT_EQ(t.obj, face(s));
    EXPECT_EQ(t.thread, s);
    EXPECT_EQ(t.rights, 1u);
    // Looking without consuming leaves the reply capability.
    EXPECT_EQ(r->reply_partner(), reinterpret_cast<Mword>(s) | 1);
  });
}

TEST_F(Syscall_target_test, SecondReplyInARowFindsNothing)
{
  with_reply_partner(3, [&] {
    Mword const reply = Self | Mword(ZV_SYSF_REPLY | ZV_SYSF_SEND);
    Syscall_target const first = Syscall_target::find(r, reply, true);
    EXPECT_EQ(first.obj, face(s));
    EXPECT_EQ(first.rights, 3u);
    EXPECT_EQ(r->reply_partner(), 0u);
    Syscall_target const second = Syscall_target::find(r, reply, true);
    EXPECT_EQ(second.obj, nullptr);
  });
}

TEST_F(Syscall_target_test, ReplyWithoutPartnerFindsNothing)
{
  EXPECT_EQ(Syscall_target::find(r, Reply_and_wait, true).obj, nullptr);
  EXPECT_EQ(r->reply_partner(), 0u);
}

// An open wait on the invalid capability is the thread itself, with
// every right.
TEST_F(Syscall_target_test, SelfInvocationHasAllRights)
{
  Syscall_target const t = Syscall_target::find(r, Self | Mword(ZV_SYSF_WAIT), true);
  EXPECT_EQ(t.obj, face(r));
  EXPECT_EQ(t.thread, r);
  EXPECT_EQ(t.rights, 7u);
}

struct Index_case
{
  Mword slot;                          // where the object stands
  Mword index;                         // what the selector names
  bool found;
};

struct Syscall_index : Syscall_target_test, testing::WithParamInterface<Index_case> {};

TEST_P(Syscall_index, LooksUpOnlyIndicesBelowTheLimit)
{
  Index_case const &c = GetParam();
  Obj *o = new Obj("o");
  ASSERT_TRUE(give(o, tb, c.slot));
  Syscall_target const t = Syscall_target::find(r, (c.index << ZV_CAP_SHIFT) | ZV_SYSF_CALL, true);
  if (c.found)
    {
      EXPECT_EQ(t.obj, static_cast<Kobject_interface *>(o));
      EXPECT_EQ(t.rights, 3u);
      EXPECT_EQ(t.thread, nullptr);          // table slots: by their own invoke
    }
  else
    {
      EXPECT_EQ(t.obj, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Syscall_index, testing::Values(
  Index_case{0x3ffff, 0x3ffff, true},      // the last index
  Index_case{0x3ffff, 0x40000, false},     // the first beyond it
  Index_case{0x3ffff, 0xfffff, false},
  Index_case{0x10, 0x11, false},           // an empty slot of a present page
  Index_case{0x10, 0x10, true}));

// Rights bits without an object name nothing.
struct Syscall_rights_only : Syscall_target_test, testing::WithParamInterface<Unsigned8> {};

TEST_P(Syscall_rights_only, EntryBelowFourIsInvalid)
{
  Obj *o = new Obj("neighbour");
  ASSERT_TRUE(give(o, tb, 0x20));
  Cap_entry *e = tb->obj_space()->entry(0x21);
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->claim(nullptr, GetParam()));
  ASSERT_EQ(e->word(), Mword(GetParam()));
  EXPECT_EQ(Syscall_target::find(r, (0x21 << ZV_CAP_SHIFT) | ZV_SYSF_CALL, true).obj, nullptr);
  e->clear();
}

INSTANTIATE_TEST_SUITE_P(Table, Syscall_rights_only, testing::Values(1, 2, 3));

// The entry's failure: error 4 and the bare error tag, nothing else; for
// a slot past the table and for a reply without a reply partner.
struct Syscall_not_existent : Syscall_target_test, testing::WithParamInterface<Mword> {};

TEST_P(Syscall_not_existent, FailsTheSendPhase)
{
  run(r);
  Kernel_entry_frame *f = frame(r, Msg_tag(5, 2, 0, 0), 0x12345678, 0x99);
  f->r[Reg_selector] = GetParam();
  r->access_utcb()->values[0] = 0xabc;
  Thread::sys_invoke(f);
  EXPECT_EQ(f->r[Reg_tag], Mword(Msg_tag::Error));
  EXPECT_EQ(r->access_utcb()->error, Mword(Zv::Ipc_error::Snd_not_existent));
  EXPECT_EQ(f->r[Reg_timeouts], 0x12345678u);
  EXPECT_EQ(f->r[Reg_label], 0x99u);
  EXPECT_EQ(r->access_utcb()->values[0], 0xabcu);
}

INSTANTIATE_TEST_SUITE_P(Table, Syscall_not_existent,
                         testing::Values((Mword(0x3ffff) << ZV_CAP_SHIFT) | ZV_SYSF_CALL,
                                         Reply_and_wait, Self | Mword(ZV_SYSF_REPLY | ZV_SYSF_SEND)));

}
