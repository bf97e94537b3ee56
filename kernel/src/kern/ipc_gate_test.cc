/*
 * Runs gates in a simulated kernel and checks creation from factory messages, the label and rights
 * that a server receives, waiting at an unbound gate, deletion and the protocol's replies. The
 * client thread lives in one task and the server in another. One test body plays both, so hooks on
 * context switches or grace periods act for the other side at the moment the first one blocks, and
 * the results are read from frames and UTCBs.
 */
#include "ipc_gate.h"

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zv/cap_selector.h>
#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/ipc_error.h>
#include <zv/msg_tag.h>

#include "ipc_env.h"
#include "reap_list_fake.h"

namespace {

using Zv::Ipc_error;
using Zv::Msg_tag;

// As a frame's timeout word this makes a send to an unbound gate, or to a server that is not
// waiting, fail at once instead of blocking.
enum : Mword { Send_zero = 0x04000000 };

struct Ipc_gate_test : Ipc_env::Test
{
  Thread *client = nullptr, *server = nullptr;
  // Gates listed here are deleted by TearDown. A test that deletes its own gate must call
  // Ipc_gate::create directly, or the gate would be deleted twice.
  std::vector<Ipc_gate *> gates;

  void SetUp() override
  {
    Ipc_env::Test::SetUp();
    client = thread(ta, 3);
    server = thread(tb, 3);
  }

  void TearDown() override
  {
    for (Ipc_gate *g : gates)
      {
        Reap_list reap;
        g->begin_delete(&reap);
        reap.drain();
      }
    Ipc_env::Test::TearDown();
  }

  Ipc_gate *gate(Thread *t, Mword label)
  {
    Ipc_gate *g = Ipc_gate::create(&quota, t, label);
    EXPECT_TRUE(g);
    gates.push_back(g);
    return g;
  }

  // The factory's request: MR0-MR2 and an item at MR[words].
  Kobject *factory_create(unsigned words, unsigned items, Mword ctl, Mword fp, int *err)
  {
    Zv::Utcb *u = client->access_utcb();
    u->values[0] = 0;
    u->values[1] = 0;
    u->values[2] = 0x77;
    // With 62 words the item would pass the end of the message registers and is left unwritten.
    // With 2 words it starts at MR2 and overwrites 0x77.
    if (words + 1 < Zv::Utcb::Max_words)
      {
        u->values[words] = ctl;
        u->values[words + 1] = fp;
      }
    Kobject *o = Ipc_gate::create(&quota, ta, Msg_tag(-15, words, items, 0), u, err);
    if (o)
      gates.push_back(static_cast<Ipc_gate *>(o));
    return o;
  }
};

struct Create_case
{
  char const *what;
  unsigned words, items;
  Mword ctl, fp;
  int err;                              // 0: a gate
};

struct Ipc_gate_create : Ipc_gate_test, testing::WithParamInterface<Create_case>
{
  void SetUp() override
  {
    Ipc_gate_test::SetUp();
    ASSERT_TRUE(give(server, ta, 7));
    ASSERT_TRUE(give(tb, ta, 8));
    // A thread capability without S.
    Cap_entry *e = nullptr;
    ASSERT_EQ(ta->obj_space()->insert(client, 9, 0, 1, &e), Obj_space::Insert_ok);
  }
};

TEST_P(Ipc_gate_create, FromTheFactoryMessage)
{
  Create_case const &c = GetParam();
  int err = 0;
  Kobject *o = factory_create(c.words, c.items, c.ctl, c.fp, &err);
  if (c.err)
    {
      EXPECT_FALSE(o) << c.what;
      EXPECT_EQ(err, c.err) << c.what;
      return;
    }
  // The value of err is not checked on success, because create leaves ZV_ENOMEM in it.
  ASSERT_TRUE(o) << c.what;
  Ipc_gate *g = Ipc_gate::from(o);
  ASSERT_EQ(g, o);
  if (c.items)
    {
      EXPECT_EQ(g->thread(), server);
      EXPECT_EQ(g->label(), 0x77u);
    }
  else
    {
      EXPECT_EQ(g->thread(), nullptr);
      // MR2 held 0x77 here too, but create reads the label only when the message has an item.
      EXPECT_EQ(g->label(), 0u);
    }
}

// Slot 7 gives 0x7030. The memory row in the table differs in the type field: 0x7000 | 1 << 4 is
// 0x7010.
constexpr Mword Cap_fp(Mword slot) { return slot << 12 | 3 << 4; }

// The failing rows follow the order of the checks in create, and each passes the checks before its
// own. The last one names a good thread, so just the missing third word can fail it.
INSTANTIATE_TEST_SUITE_P(Table, Ipc_gate_create, testing::Values(
  Create_case{"unbound", 3, 0, 0, 0, 0},
  Create_case{"bound", 3, 1, 8, Cap_fp(7), 0},
  Create_case{"item beyond MR62", 62, 1, 8, Cap_fp(7), ZV_EINVAL},
  Create_case{"void item", 3, 1, 0, Cap_fp(7), ZV_EINVAL},
  Create_case{"memory flexpage", 3, 1, 8, 0x7000 | 1 << 4, ZV_EINVAL},
  Create_case{"empty slot", 3, 1, 8, Cap_fp(20), ZV_EINVAL},
  Create_case{"a task", 3, 1, 8, Cap_fp(8), ZV_EINVAL},
  Create_case{"thread without S", 3, 1, 8, Cap_fp(9), ZV_EPERM},
  Create_case{"label missing", 2, 1, 8, Cap_fp(7), ZV_EMSGTOOSHORT}));

TEST_F(Ipc_gate_test, BoundGateHoldsAThreadReference)
{
  Mword const refs = server->ref_cnt();
  Ipc_gate *g = gate(server, 0x40);
  EXPECT_EQ(server->ref_cnt(), refs + 1);
  EXPECT_TRUE(g->is_local_to(tb));
  EXPECT_FALSE(g->is_local_to(ta));
  EXPECT_EQ(g->id_word(), 0x40u);
}

// A bind whose invoker found the gate before its last capability went can
// arrive while the deletion waits for its grace period: the gate, already
// unbound for good, must not take the thread then, or that reference
// would never go and the thread's block would stay charged.
TEST_F(Ipc_gate_test, BindDuringTheGatesDeletionTakesNoReference)
{
  Ipc_gate *g = Ipc_gate::create(&quota, server, 0x40);
  ASSERT_TRUE(g);
  // Taken after creation, so it includes the gate's reference; the deletion must bring the count
  // to refs - 1.
  Mword const refs = server->ref_cnt();
  // The hook's lambda captures nothing and reaches the test's objects through statics, which are
  // set afresh below since they outlive a run.
  static Ipc_gate *dying;
  static Thread *late;
  static bool unbound;
  dying = g;
  late = client;
  unbound = false;
  Reap_list_fake::on_grace_period = [] {
    // Cleared first because bind waits for a grace period itself and would otherwise enter the
    // hook again.
    Reap_list_fake::on_grace_period = nullptr;
    dying->bind(late, 0x80);
    unbound = !dying->thread();
  };
  Mword const client_refs = client->ref_cnt();
  Reap_list reap;
  g->begin_delete(&reap);
  reap.drain();
  Reap_list_fake::on_grace_period = nullptr;
  EXPECT_TRUE(unbound);
  EXPECT_EQ(client->ref_cnt(), client_refs);
  EXPECT_EQ(server->ref_cnt(), refs - 1);
}

TEST_F(Ipc_gate_test, SendThroughTheGateCarriesLabelAndRights)
{
  Ipc_gate *g = gate(server, 0x40);
  run(server);
  Kernel_entry_frame *sf = frame(server, Msg_tag());
  on_first_switch_to(client, [&] {
    // A zero send timeout suffices, because the server is already blocked in its receive when this
    // runs.
    Kernel_entry_frame *cf = frame(client, Msg_tag(0, 1, 0, 0), Send_zero);
    g->invoke(ZV_SYSF_SEND, 3, cf, client->access_utcb());
    EXPECT_EQ(cf->r[0], Msg_tag(0, 1, 0, 0).raw());
  });
  server->ipc_send_receive(Msg_tag(), 0, nullptr, true, nullptr, 0, sf, 3);
  // 0x40 | 3 is 0x43: both low rights bits were set in the invocation.
  EXPECT_EQ(sf->r[4], 0x43u);
}

TEST_F(Ipc_gate_test, UnboundGateWithZeroSendTimeoutFailsAtOnce)
{
  Ipc_gate *g = gate(nullptr, 0x40);
  run(client);
  Kernel_entry_frame *f = frame(client, Msg_tag(0, 1, 0, 0), Send_zero);
  g->invoke(ZV_SYSF_SEND | ZV_SYSF_RECV, 3, f, client->access_utcb());
  EXPECT_EQ(f->r[0], Mword(Msg_tag::Error));
  EXPECT_EQ(client->access_utcb()->error, Mword(Ipc_error::Snd_timeout));
  EXPECT_TRUE(g->waiters()->empty());
}

// A canceled wait at an unbound gate leaves no IPC state behind: the
// thread's next receive must wait as usual.
TEST_F(Ipc_gate_test, CanceledWaiterLeavesNoStateBits)
{
  Ipc_gate *g = gate(nullptr, 0x40);
  run(client);
  on_first_switch_to(server, [&] {
    EXPECT_TRUE(client->in_sender_list());
    // Imitates a cancel: the ready bit gets the client scheduled, and the cancel bit makes its
    // wait loop stop although it is still queued.
    client->state_add(Thread_ready | Thread_cancel);
    rq().ready_enqueue(client->sched());
  });
  Kernel_entry_frame *f = frame(client, Msg_tag(0, 1, 0, 0));
  g->invoke(ZV_SYSF_SEND | ZV_SYSF_RECV, 3, f, client->access_utcb());
  EXPECT_EQ(f->r[0], Mword(Msg_tag::Error));
  EXPECT_EQ(client->access_utcb()->error, Mword(Ipc_error::Snd_canceled));
  EXPECT_TRUE(g->waiters()->empty());
  EXPECT_EQ(client->state() & Thread::Ipc_state_bits, 0u);
  EXPECT_EQ(client->wait_queue(), nullptr);
}

// A wake-up that an earlier wait posted and that comes only now ends no
// wait at the gate: the sender stays queued until the gate wakes it.
TEST_F(Ipc_gate_test, LateWakeUpOfAnEarlierWaitEndsNothing)
{
  Ipc_gate *g = gate(nullptr, 0x40);
  run(client);
  // Counts arrivals at the server, one for each time the client goes to sleep.
  unsigned switches = 0;
  Sim::on_switch = [&](Context *, Context *to) {
    if (to != server)
      return;
    if (++switches == 1)
      {
        // Ready without a timeout or cancel bit is what a stray wake-up looks like to
        // block_sender, which then sleeps again.
        client->state_add(Thread_ready);
        rq().ready_enqueue(client->sched());
      }
    else if (switches == 2)
      {
        EXPECT_TRUE(client->in_sender_list());
        // No thread was bound, so this real wake-up ends the wait with Snd_not_existent.
        g->wake_waiters();
      }
  };
  Kernel_entry_frame *f = frame(client, Msg_tag(0, 1, 0, 0));
  g->invoke(ZV_SYSF_SEND, 3, f, client->access_utcb());
  // Had the first wake-up ended the wait, the count would have stopped at 1.
  EXPECT_EQ(switches, 2u);
  EXPECT_EQ(f->r[0], Mword(Msg_tag::Error));
  EXPECT_EQ(client->access_utcb()->error, Mword(Ipc_error::Snd_not_existent));
  EXPECT_EQ(client->state() & Thread::Ipc_state_bits, 0u);
}

TEST_F(Ipc_gate_test, WaitersLeaveWhenTheGateGoes)
{
  Ipc_gate *g = gate(nullptr, 0x40);
  run(client);
  on_first_switch_to(server, [&] { g->wake_waiters(); });
  Kernel_entry_frame *f = frame(client, Msg_tag(0, 1, 0, 0));
  g->invoke(ZV_SYSF_SEND, 3, f, client->access_utcb());
  // Woken, and still unbound: "not existent".
  EXPECT_EQ(f->r[0], Mword(Msg_tag::Error));
  EXPECT_EQ(client->access_utcb()->error, Mword(Ipc_error::Snd_not_existent));
  EXPECT_EQ(client->state() & Thread::Ipc_state_bits, 0u);
}

// The deletion road of a gate at which a client waits unbound: its last
// capability goes, the reap list destroys it, a grace period passes. The
// client ends with "not existent", and a gate made right afterwards for
// a server does not get the old gate's memory while the client still
// reads it: nothing reaches that server.
TEST_F(Ipc_gate_test, DeletionEndsUnboundWaitersBeforeTheMemoryGoes)
{
  // Not registered in gates, since the deletion under test frees it.
  Ipc_gate *g = Ipc_gate::create(&quota, nullptr, 0x40);
  ASSERT_TRUE(g);
  ASSERT_TRUE(give(g, ta, 5));
  Mword const used = quota.used();
  Ipc_gate *g2 = nullptr;
  Kernel_entry_frame *cf = frame(client, Msg_tag(0, 1, 0, 0));
  // At 0 the server's receive blocks and the switch to the client starts its send. At 1 the client
  // blocks in the gate and the switch away from it triggers the deletion. At 2 both are done.
  int step = 0;
  Sim::on_switch = [&](Context *from, Context *to) {
    if (step == 0 && to == client)
      {
        step = 1;
        g->invoke(ZV_SYSF_SEND, 3, cf, client->access_utcb());
        // The server's receive ends, with whatever it got.
        server->state_add(Thread_ready | Thread_cancel);
      }
    else if (step == 1 && from == client)
      {
        step = 2;
        EXPECT_TRUE(client->in_sender_list());
        reaping([&](Reap_list *r) {
          return Map_util::obj_unmap(ta->obj_space(), Zv_fpage::obj(5, 0, 0xf),
                                     Map_util::Unmap_self, r);
        });
        // Allocated while the client is still inside block_sender on the old gate. Reused memory
        // would show it the new binding, and its message would reach the server.
        g2 = gate(server, 0x80);
      }
  };
  run(server);
  Kernel_entry_frame *sf = frame(server, Msg_tag());
  server->ipc_send_receive(Msg_tag(), 0, nullptr, true, nullptr, 0, sf, 3);
  Sim::on_switch = nullptr;

  ASSERT_EQ(step, 2);
  EXPECT_NE(g2, g);
  EXPECT_EQ(cf->r[0], Mword(Msg_tag::Error));
  EXPECT_EQ(client->access_utcb()->error, Mword(Ipc_error::Snd_not_existent));
  EXPECT_EQ(client->state() & Thread::Ipc_state_bits, 0u);
  EXPECT_EQ(server->access_utcb()->error, Mword(Ipc_error::Rcv_canceled));
  // The client's last look freed the old gate: one gate's charge is left.
  EXPECT_EQ(quota.used(), used);
}

struct Op_case
{
  char const *what;
  Mword flags;
  Mword ipc_error;
};

struct Ipc_gate_ops : Ipc_gate_test, testing::WithParamInterface<Op_case> {};

TEST_P(Ipc_gate_ops, OperationBitsWithoutSendOrReceive)
{
  Ipc_gate *g = gate(server, 0x40);
  run(client);
  // The zero send timeout matters for the row without flag bits, where a call goes to a server
  // that is not receiving.
  Kernel_entry_frame *f = frame(client, Msg_tag(0, 1, 0, 0), Send_zero);
  g->invoke(GetParam().flags, 3, f, client->access_utcb());
  EXPECT_EQ(f->r[0], Mword(Msg_tag::Error)) << GetParam().what;
  EXPECT_EQ(client->access_utcb()->error, GetParam().ipc_error) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(Table, Ipc_gate_ops, testing::Values(
  Op_case{"open wait only", ZV_SYSF_OPEN_WAIT, Ipc_error::Snd_not_existent},
  Op_case{"reply only", ZV_SYSF_REPLY, Ipc_error::Snd_not_existent},
  // None of the four: a call, here to a server that does not wait.
  Op_case{"no bits", 0, Ipc_error::Snd_timeout}));

// The kernel-object protocol on the control face.
struct Protocol_case
{
  char const *what;
  Mword rights;
  unsigned words, items;
  Mword mr0, ctl, fp;
  Mword reply;
  Mword ipc_error;
};

struct Ipc_gate_protocol : Ipc_gate_test, testing::WithParamInterface<Protocol_case>
{
  void SetUp() override
  {
    Ipc_gate_test::SetUp();
    // Neither slot holds a thread that may be bound: 8 is a task and 9 lacks S. So the gate must
    // stay unbound in every row.
    ASSERT_TRUE(give(tb, ta, 8));
    Cap_entry *e = nullptr;
    ASSERT_EQ(ta->obj_space()->insert(server, 9, 0, 1, &e), Obj_space::Insert_ok);
  }
};

TEST_P(Ipc_gate_protocol, Replies)
{
  Protocol_case const &c = GetParam();
  Ipc_gate *g = gate(nullptr, 0x40);
  run(client);
  Zv::Utcb *u = client->access_utcb();
  // Cleared so that a row expecting 0 shows that the reply left the UTCB error alone.
  u->error = 0;
  u->values[0] = c.mr0;
  u->values[1] = 0x99;
  // The item follows the words, so with one word it replaces 0x99 in MR1, and with none it covers
  // MR0.
  u->values[c.words] = c.ctl;
  u->values[c.words + 1] = c.fp;
  // If this message were passed on as IPC, the unbound gate would fail it at once with
  // Snd_timeout.
  Kernel_entry_frame *f = frame(client, Msg_tag(-10, c.words, c.items, 0), Send_zero);
  g->invoke(ZV_SYSF_SEND | ZV_SYSF_RECV, c.rights, f, u);
  EXPECT_EQ(f->r[0], c.reply) << c.what;
  EXPECT_EQ(u->error, c.ipc_error) << c.what;
  if (c.mr0 == Ipc_gate::Op_get_info)
    {
      EXPECT_EQ(u->values[0], 0x40u);
    }
  EXPECT_EQ(g->thread(), nullptr) << c.what;
}

constexpr Mword label_of(long l) { return Msg_tag(l, 0, 0, 0).raw(); }

// Two rows show the order of the checks: without S on the gate the reply is -1 although slot 8
// holds a task, and one word gives -1001 before the item is examined. 0x8000 is the tag with just
// its error bit.
INSTANTIATE_TEST_SUITE_P(Table, Ipc_gate_protocol, testing::Values(
  //           what                       rights words items mr0  ctl fp
  Protocol_case{"no words",                 3, 0, 0, 0,    0, 0, label_of(-22), 0},
  Protocol_case{"information",              3, 1, 0, 0x11, 0, 0, Msg_tag(0, 1, 0, 0).raw(), 0},
  Protocol_case{"bind without S",           1, 2, 1, 0x10, 8, Cap_fp(8), label_of(-1), 0},
  Protocol_case{"bind, one word",           3, 1, 1, 0x10, 8, Cap_fp(8), label_of(-1001), 0},
  Protocol_case{"bind, no item",            3, 2, 0, 0x10, 0, 0, label_of(-22), 0},
  Protocol_case{"bind, a task",             3, 2, 1, 0x10, 8, Cap_fp(8), label_of(-22), 0},
  Protocol_case{"bind, memory item",        3, 2, 1, 0x10, 8, 0x1000 | 1 << 4, 0x8000,
                Ipc_error::Snd_overflow},
  Protocol_case{"bind, thread without S",   3, 2, 1, 0x10, 8, Cap_fp(9), label_of(-1), 0},
  Protocol_case{"unknown operation",        3, 1, 0, 0x12, 0, 0, label_of(-38), 0}));

TEST_F(Ipc_gate_test, PlainFacePassesTheProtocolOn)
{
  Ipc_gate *g = gate(nullptr, 0x40);
  EXPECT_EQ(g->face_for_rights(0), g);
  Kobject_interface *plain = g->face_for_rights(Ipc_gate::Server_right);
  ASSERT_NE(plain, g);
  EXPECT_EQ(Ipc_gate::from(plain), g);
  EXPECT_EQ(plain->mapping_anchor(), g->mapping_anchor());

  run(client);
  client->access_utcb()->values[0] = Ipc_gate::Op_get_info;
  Kernel_entry_frame *f = frame(client, Msg_tag(-10, 1, 0, 0), Send_zero);
  // The control face would answer this with the label 0x40. Through the plain face it is ordinary
  // IPC, which an unbound gate refuses at once under a zero send timeout.
  plain->invoke(ZV_SYSF_SEND | ZV_SYSF_RECV, 3, f, client->access_utcb());
  // IPC to an unbound gate, not an answer.
  EXPECT_EQ(f->r[0], Mword(Msg_tag::Error));
  EXPECT_EQ(client->access_utcb()->error, Mword(Ipc_error::Snd_timeout));
}

}
