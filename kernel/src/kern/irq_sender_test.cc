/*
 * Exercises the IRQ object through its system call entry and compares replies, labels, reference
 * counts and the operations recorded by a chip. A driver thread in one task binds objects to
 * receivers in another, hits are raised directly or by trigger(), and a receiver then collects the
 * message with a zero timeout. The helpers switch the simulated current thread and go back to the
 * driver, since requests are made in the name of whichever thread is current. Three tables cover
 * hit sequences, bind arguments and protocol decoding; single tests cover waking, rebinding,
 * delivery across CPUs, detach and deletion.
 */
#include "irq_sender.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zv/cap_selector.h>
#include <zv/error_codes.h>
#include <zv/ipc_error.h>
#include <zv/msg_tag.h>

#include "cpu.h"
#include "factory.h"
#include "ipc_env.h"
#include "irq_chip_fake.h"
#include "reap_list.h"

namespace {

using Zv::Ipc_error;
using Zv::Msg_tag;
using testing::ElementsAre;
using testing::IsEmpty;

enum : Mword { Rcv_zero = 0x400, Level_pin = 3, Edge_pin = 9, Thread_slot = 7,
               Other_slot = 8, Weak_slot = 9, Task_slot = 10 };

// Object flexpage for one slot: slot 7 gives 0x7000 | 0x30 = 0x7030. bind_thread() shifts the
// address part down again to find the slot.
constexpr Mword cap_fp(Mword slot) { return slot << 12 | 3 << 4; }

// A driver thread (task ta) binds IRQ objects to receivers of task tb.
struct Irq_sender_test : Ipc_env::Test
{
  Thread *drv = nullptr, *rcv = nullptr, *rcv2 = nullptr;
  Recording_chip chip{16, 0, 8};
  std::vector<Irq_sender *> irqs;

  void SetUp() override
  {
    Ipc_env::Test::SetUp();
    drv = thread(ta, 2);
    rcv = thread(tb, 2);
    rcv2 = thread(tb, 2);
    // The references that their capabilities would keep.
    rcv->inc_ref();
    rcv2->inc_ref();
    ASSERT_TRUE(give(rcv, ta, Thread_slot));
    ASSERT_TRUE(give(rcv2, ta, Other_slot));
    // A valid capability that is no thread, for the bind case in which the cast has to fail.
    ASSERT_TRUE(give(tb, ta, Task_slot));
    // The same thread as in Thread_slot, but with the W right alone, so that a bind through this
    // slot fails on the thread's rights and not on the lookup.
    Cap_entry *e = nullptr;
    ASSERT_EQ(ta->obj_space()->insert(rcv, Weak_slot, 0, ZV_CAP_FPAGE_W, &e),
              Obj_space::Insert_ok);
    run(drv);
  }

  void TearDown() override
  {
    // A test may end with another context current. The objects are deleted before the base class
    // tears down, while the threads they are bound to still exist.
    run(drv);
    for (Irq_sender *s : irqs)
      {
        Reap_list reap;
        s->begin_delete(&reap);
        reap.drain();
      }
    Ipc_env::Test::TearDown();
  }

  Irq_sender *irq()
  {
    int err = 0;
    // The address space and the UTCB may be null here because create() ignores both.
    Kobject *o = Irq_sender::create(&quota, nullptr, Msg_tag(), nullptr, &err);
    EXPECT_TRUE(o);
    // The Kobject part does not lie at the start of the object, so the way back goes through
    // Irq_object::from(), and the next check confirms the round trip.
    Irq_sender *s = static_cast<Irq_sender *>(Irq_object::from(o));
    EXPECT_EQ(static_cast<Kobject *>(s), o);
    irqs.push_back(s);
    return s;
  }

  // An invocation by the current thread: the tag register afterwards.
  static Mword invoke(Irq_sender *s, Mword flags, Msg_tag tag, Mword rights = 3,
                      Mword timeouts = 0)
  {
    Thread *t = Thread::current_thread();
    Kernel_entry_frame *f = frame(t, tag, timeouts);
    s->invoke(flags, rights, f, t->access_utcb());
    // When the call writes no reply, this is the tag that was passed in; the send-only cases rely
    // on that.
    return f->r[0];
  }

  // Bind request by the driver: the reply tag.
  Mword bind(Irq_sender *s, Mword slot, Mword label, Mword rights = 3, unsigned words = 2)
  {
    // Fills the driver's UTCB, while invoke() uses that of the current thread, so the driver has
    // to be running.
    Zv::Utcb *u = drv->access_utcb();
    u->values[0] = Irq_sender::Op_bind;
    u->values[1] = label;
    // With words = 2 the item goes to MR2 and MR3, behind operation and label. With 62 or more it
    // would not fit into the registers, and only the tag claims that it is there.
    if (words + 1 < Zv::Utcb::Max_words)
      {
        u->values[words] = 0xe;
        u->values[words + 1] = cap_fp(slot);
      }
    return invoke(s, ZV_SYSF_SEND | ZV_SYSF_RECV, Msg_tag(-10, words, 1, 0), rights);
  }

  Mword detach(Irq_sender *s, Mword rights = 3)
  {
    drv->access_utcb()->values[0] = Irq_sender::Op_detach;
    return invoke(s, ZV_SYSF_SEND | ZV_SYSF_RECV, Msg_tag(-18, 1, 0, 0), rights);
  }

  // The receiver takes a pending message without waiting: its tag
  // register, the label in *label.
  Mword receive(Thread *t, Irq_sender *s, Mword *label = nullptr)
  {
    // Without the open wait flag the receive is for this object alone. The zero timeout makes it
    // return with an error when nothing is queued.
    run(t);
    Kernel_entry_frame *f = frame(t, Msg_tag(), Rcv_zero, 0x5555);
    s->invoke(ZV_SYSF_RECV, 3, f, t->access_utcb());
    if (label)
      *label = f->r[4];
    // bind() and detach() expect the driver to be current again.
    run(drv);
    return f->r[0];
  }

  // CPU 1 takes the receiver handed to it and works off its DRQs.
  void take_over_on_cpu1()
  {
    Context *m = nullptr;
    Context::handle_pending_ready(Context::pending_ready_queue(1), &m);
    rcv->handle_drq_queue();
    // Taken out of CPU 1's ready queue, so that the test can move the thread back to CPU 0 and
    // enqueue it there.
    Sched_context::rq.cpu(1).dequeue(rcv->sched());
  }

  static Mword unmask(Irq_sender *s)
  {
    Thread::current_thread()->access_utcb()->values[0] = Irq_object::Op_unmask;
    return invoke(s, ZV_SYSF_SEND, Msg_tag(-1, 1, 0, 0));
  }
};

// ------------------------------------------------------------ hit sequences

struct Hit_case
{
  char const *what;
  bool edge;
  bool bound;
  // u unmask, h hit, r the receiver takes what is pending
  char const *events;
  // Given without the pin number, which the test appends: "unmask" becomes "unmask 3" for the
  // level pin.
  std::vector<std::string> ops;        // chip operations after set-up
  unsigned messages;
  Smword pending;
};

struct Irq_hits : Irq_sender_test, testing::WithParamInterface<Hit_case> {};

TEST_P(Irq_hits, DriveThePinAndCoalesce)
{
  Hit_case const &c = GetParam();
  Irq_sender *s = irq();
  Mword const pin = c.edge ? Edge_pin : Level_pin;
  ASSERT_TRUE(chip.attach(s, pin, true));
  if (c.bound)
    {
      ASSERT_EQ(bind(s, Thread_slot, 0x120), 0u);
    }
  // Drops what attaching and binding recorded, such as the routing to a CPU, so that the list
  // starts with the first event.
  chip.ops.clear();

  unsigned messages = 0;
  for (char const *e = c.events; *e; ++e)
    switch (*e)
      {
      case 'u':
        EXPECT_EQ(unmask(s), Msg_tag(-1, 1, 0, 0).raw()) << c.what << ": unmask has no reply";
        break;
      case 'h':
        s->hit();
        break;
      case 'r':
        {
          Mword label = 0;
          Mword const tag = receive(rcv, s, &label);
          // An error is not a failure by itself, as some sequences receive with nothing pending.
          // It must then be the timeout, and the message total is checked at the end.
          if (!(tag & Msg_tag::Error))
            {
              ++messages;
              EXPECT_EQ(tag, 0u) << c.what;
              EXPECT_EQ(label, 0x120u) << c.what;
            }
          else
            EXPECT_EQ(rcv->access_utcb()->error, Mword(Ipc_error::Rcv_timeout)) << c.what;
          break;
        }
      }

  std::vector<std::string> ops;
  for (std::string const &o : c.ops)
    ops.push_back(o + " " + std::to_string(pin));
  EXPECT_EQ(chip.ops, ops) << c.what;
  EXPECT_EQ(messages, c.messages) << c.what;
  EXPECT_EQ(s->pending(), c.pending) << c.what;
  EXPECT_FALSE(s->in_sender_list()) << c.what;
}

// Level "uhhru": the first hit masks and sets the count to 1, the second is just acked and makes
// it 2, the receive resets it to 0 without touching the pin, and the last unmask opens it. Edge
// "uhhhr": the first edge is acked, the second masks, the third finds the pin masked and is acked;
// the receive takes a count of 3 and, since that is above 1, unmasks. In "uhrhr" the count is 1 at
// both receives, so no unmask follows.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Irq_hits,
    testing::Values(
        Hit_case{"level: two hits, one message, masked until unmasked", false, true, "uhhru",
                 {"unmask", "mask_and_ack", "ack", "unmask"}, 1, 0},
        Hit_case{"level: unmask while pending leaves the pin", false, true, "uhur",
                 {"unmask", "mask_and_ack"}, 1, 0},
        Hit_case{"level: unbound hit is masked and dropped", false, false, "uhhr",
                 {"unmask", "mask_and_ack", "ack"}, 0, 0},
        Hit_case{"level: nothing pending times out", false, true, "ur", {"unmask"}, 0, 0},
        Hit_case{"level: message per hit after each unmask", false, true, "uhruhr",
                 {"unmask", "mask_and_ack", "unmask", "mask_and_ack"}, 2, 0},
        Hit_case{"edge: second edge masks, delivery unmasks", true, true, "uhhr",
                 {"unmask", "ack", "mask_and_ack", "unmask"}, 1, 0},
        Hit_case{"edge: one edge leaves the pin unmasked", true, true, "uhrhr",
                 {"unmask", "ack", "ack"}, 2, 0},
        Hit_case{"edge: third edge while masked is acked", true, true, "uhhhr",
                 {"unmask", "ack", "mask_and_ack", "ack", "unmask"}, 1, 0},
        Hit_case{"edge: unbound edge masks", true, false, "uhh",
                 {"unmask", "mask_and_ack", "ack"}, 0, 0}),
    [](auto const &i) { return "case" + std::to_string(i.index); });

// -------------------------------------------------------------- delivery

TEST_F(Irq_sender_test, WakesAWaitingReceiverWithTheLabel)
{
  Irq_sender *s = irq();
  ASSERT_EQ(bind(s, Thread_slot, 0x77), 0u);

  run(rcv);
  Kernel_entry_frame *f = frame(rcv, Msg_tag(), 0, 0x5555);
  bool done = false;
  // Runs when the receiver blocks and the simulation switches away, so the trigger meets a thread
  // that is already waiting and send() completes the receive directly. The flag keeps later
  // switches from triggering again.
  Sim::on_switch = [&](Context *, Context *) {
    if (!done)
      {
        done = true;
        s->trigger();
      }
  };
  s->invoke(ZV_SYSF_RECV, 3, f, rcv->access_utcb());
  EXPECT_EQ(f->r[0], 0u);
  EXPECT_EQ(f->r[4], 0x77u);
  EXPECT_EQ(rcv->state() & Thread::Ipc_state_bits, 0u);
  EXPECT_EQ(s->pending(), 0);
}

TEST_F(Irq_sender_test, TriggerAndWaitIsOneCall)
{
  Irq_sender *s = irq();
  ASSERT_EQ(bind(s, Thread_slot, 0x44), 0u);
  run(rcv);
  Kernel_entry_frame *f = frame(rcv, Msg_tag(-1, 0, 0, 0), Rcv_zero);
  // The trigger comes from the receiver itself. It is not waiting yet, so the message is queued
  // first and the receive phase of the same call picks it up.
  s->invoke(ZV_SYSF_SEND | ZV_SYSF_RECV, 3, f, rcv->access_utcb());
  EXPECT_EQ(f->r[0], 0u);
  EXPECT_EQ(f->r[4], 0x44u);
}

TEST_F(Irq_sender_test, RebindMovesTheQueuedMessage)
{
  Irq_sender *s = irq();
  ASSERT_EQ(bind(s, Thread_slot, 1), 0u);
  s->trigger();
  ASSERT_TRUE(s->in_sender_list());
  // The object is taken out of the first receiver's list and delivered anew to the second. The
  // label is written at delivery, which is why the moved message carries 2 and not 1.
  ASSERT_EQ(bind(s, Other_slot, 2), 0u);
  EXPECT_EQ(s->target(), rcv2);
  EXPECT_TRUE(rcv->sender_list()->empty());
  Mword label = 0;
  EXPECT_EQ(receive(rcv2, s, &label), 0u);
  EXPECT_EQ(label, 2u);
}

// The target holds one reference, taken before the target can be seen;
// a bind that changes nothing gives its own back.
TEST_F(Irq_sender_test, TheTargetHoldsOneReference)
{
  Irq_sender *s = irq();
  Mword const a = rcv->ref_cnt(), b = rcv2->ref_cnt();
  ASSERT_EQ(bind(s, Thread_slot, 1), 0u);
  EXPECT_EQ(rcv->ref_cnt(), a + 1);
  // Binding the same thread takes a reference and returns it, so the count stays at a + 1. The
  // next bind moves the reference: the first thread is back at a, the second at b + 1.
  ASSERT_EQ(bind(s, Thread_slot, 2), 0u);
  EXPECT_EQ(rcv->ref_cnt(), a + 1);
  ASSERT_EQ(bind(s, Other_slot, 3), 0u);
  EXPECT_EQ(rcv->ref_cnt(), a);
  EXPECT_EQ(rcv2->ref_cnt(), b + 1);
}

TEST_F(Irq_sender_test, ReachesAReceiverOnAnotherCpu)
{
  Cpu::set_online_mask(3);
  Context *k1 = Sim::make_kernel_context(1);
  run(drv);
  Irq_sender *s = irq();
  ASSERT_EQ(bind(s, Thread_slot, 0x31), 0u);
  // The thread has to leave CPU 0's ready queue before its home changes, as it would otherwise
  // stay queued on a CPU it no longer belongs to.
  rq().dequeue(rcv->sched());
  rcv->set_home_cpu(1);
  rcv->set_cpu(1);

  // Raised on CPU 0 for a thread whose home is now CPU 1: deliver() queues the DRQ and leaves the
  // sender list alone.
  s->trigger();
  // Queued at the receiver for CPU 1, as no context's own request.
  EXPECT_TRUE(rcv->drq_pending());
  EXPECT_FALSE(s->in_sender_list());

  Sim::run(k1);
  // The DRQ handler runs send() on CPU 1. The receiver is not waiting there, so the object ends up
  // in its sender list.
  take_over_on_cpu1();
  EXPECT_FALSE(rcv->drq_pending());
  EXPECT_TRUE(s->in_sender_list());
  EXPECT_EQ(s->wait_queue(), rcv->sender_list());
  // Nothing was answered to anyone.
  EXPECT_EQ(drv->state() & Thread_drq_wait, 0u);

  rcv->set_home_cpu(0);
  rcv->set_cpu(0);
  rq().ready_enqueue(rcv->sched());
  Mword label = 0;
  EXPECT_EQ(receive(rcv, s, &label), 0u);
  EXPECT_EQ(label, 0x31u);
}

TEST_F(Irq_sender_test, DrqForAGoneReceiverIsDroppedAndTheObjectStaysUsable)
{
  Cpu::set_online_mask(3);
  Context *k1 = Sim::make_kernel_context(1);
  run(drv);
  Irq_sender *s = irq();
  ASSERT_EQ(bind(s, Thread_slot, 0x31), 0u);
  rq().dequeue(rcv->sched());
  rcv->set_home_cpu(1);
  rcv->set_cpu(1);

  s->trigger();
  ASSERT_TRUE(rcv->drq_pending());
  // Set after the DRQ is queued, so the death shows only when send() runs on CPU 1.
  rcv->state_add(Thread_dead, false);
  Sim::run(k1);
  take_over_on_cpu1();
  EXPECT_FALSE(s->in_sender_list());
  // A count left at 1 would make each later hit join a message that no longer exists, and the bind
  // below would never see one.
  EXPECT_EQ(s->pending(), 0);
  rcv->state_del(Thread_dead, false);
  rcv->set_home_cpu(0);
  rcv->set_cpu(0);
  rq().ready_enqueue(rcv->sched());

  // Bound again elsewhere, the next hit arrives.
  run(drv);
  ASSERT_EQ(bind(s, Other_slot, 0x32), 0u);
  s->trigger();
  Mword label = 0;
  EXPECT_EQ(receive(rcv2, s, &label), 0u);
  EXPECT_EQ(label, 0x32u);
}

// ---------------------------------------------------- binding and detach

struct Bind_case
{
  char const *what;
  Mword slot, rights;
  unsigned words;
  Mword tag;                            // the reply
  Mword ipc_error;
};

struct Irq_bind : Irq_sender_test, testing::WithParamInterface<Bind_case> {};

TEST_P(Irq_bind, ChecksItemAndRights)
{
  Bind_case const &c = GetParam();
  Irq_sender *s = irq();
  // Only the item error writes this word, so it is cleared to show that the other failures leave
  // it at 0.
  drv->access_utcb()->error = 0;
  EXPECT_EQ(bind(s, c.slot, 0x99, c.rights, c.words), c.tag) << c.what;
  EXPECT_EQ(drv->access_utcb()->error, c.ipc_error) << c.what;
  if (c.tag == 0)
    {
      EXPECT_EQ(s->target(), rcv) << c.what;
      EXPECT_EQ(s->label(), 0x99u) << c.what;
    }
  else
    {
      // A refused bind must leave a fresh object as it was, with no target and the label at all
      // ones.
      EXPECT_EQ(s->target(), nullptr) << c.what;
      EXPECT_EQ(s->label(), ~Mword(0)) << c.what;
    }
}

// The word counts probe the limit: 61 + 2 = 63 still fits, while 62 and 63 give 64 and 65 and are
// refused with an IPC error. The remaining failures come back as labels, -1 for a missing right
// and -22 when the slot holds no thread.
INSTANTIATE_TEST_SUITE_P(
    Requests, Irq_bind,
    testing::Values(
        Bind_case{"ok", Thread_slot, 3, 2, 0, 0},
        Bind_case{"item in MR61 and MR62", Thread_slot, 3, 61, 0, 0},
        Bind_case{"item past MR62", Thread_slot, 3, 62, Msg_tag::Error, Ipc_error::Snd_overflow},
        Bind_case{"item at MR62 only", Thread_slot, 3, 63 & 0x3f, Msg_tag::Error,
                  Ipc_error::Snd_overflow},
        Bind_case{"irq without S", Thread_slot, 1, 2, Msg_tag(-1, 0, 0, 0).raw(), 0},
        Bind_case{"thread without S", Weak_slot, 3, 2, Msg_tag(-1, 0, 0, 0).raw(), 0},
        Bind_case{"not a thread", Task_slot, 3, 2, Msg_tag(-22, 0, 0, 0).raw(), 0},
        Bind_case{"empty slot", 30, 3, 2, Msg_tag(-22, 0, 0, 0).raw(), 0}),
    [](auto const &i) { return "case" + std::to_string(i.index); });

TEST_F(Irq_sender_test, BindWithoutItemIsAMapError)
{
  Irq_sender *s = irq();
  drv->access_utcb()->values[0] = Irq_sender::Op_bind;
  // The tag announces no item, so the request fails whatever MR2 and MR3 still hold.
  EXPECT_EQ(invoke(s, ZV_SYSF_SEND | ZV_SYSF_RECV, Msg_tag(-10, 2, 0, 0)), Mword(Msg_tag::Error));
  EXPECT_EQ(drv->access_utcb()->error, Mword(Ipc_error::Snd_overflow));
}

TEST_F(Irq_sender_test, DetachErrorsKeepTheLabel)
{
  Irq_sender *s = irq();
  EXPECT_EQ(detach(s), Msg_tag(-ZV_ENOENT, 0, 0, 0).raw());
  ASSERT_EQ(bind(s, Thread_slot, 0x5a), 0u);

  // The rights check comes before the target is touched, so the binding survives along with its
  // label.
  EXPECT_EQ(detach(s, ZV_CAP_FPAGE_W), Msg_tag(-ZV_EPERM, 0, 0, 0).raw());
  EXPECT_EQ(s->label(), 0x5au);
  EXPECT_EQ(s->target(), rcv);

  EXPECT_EQ(detach(s), 0u);
  EXPECT_EQ(s->label(), ~Mword(0));
  EXPECT_EQ(s->target(), nullptr);
}

TEST_F(Irq_sender_test, DetachDropsTheQueuedMessageAndMasks)
{
  Irq_sender *s = irq();
  ASSERT_TRUE(chip.attach(s, Level_pin, true));
  ASSERT_EQ(bind(s, Thread_slot, 1), 0u);
  unmask(s);
  s->hit();
  s->hit();
  ASSERT_TRUE(s->in_sender_list());
  unmask(s);                           // pending: the pin stays masked
  chip.ops.clear();

  Mword const refs = rcv->ref_cnt();
  // The first hit has already masked the pin, so detaching records no further mask; the list
  // compared below therefore begins with the routing done by the next bind.
  EXPECT_EQ(detach(s), 0u);
  EXPECT_FALSE(s->in_sender_list());
  EXPECT_TRUE(rcv->sender_list()->empty());
  EXPECT_EQ(rcv->ref_cnt(), refs - 1);
  // Nothing is left over to block hits after a new binding.
  EXPECT_EQ(s->pending(), 0);
  ASSERT_EQ(bind(s, Other_slot, 2), 0u);
  unmask(s);
  s->hit();
  // The new binding routes the pin to its thread's CPU.
  EXPECT_THAT(chip.ops, ElementsAre("set_cpu 3@0", "unmask 3", "mask_and_ack 3"));
  EXPECT_EQ(receive(rcv2, s), 0u);
}

TEST_F(Irq_sender_test, DeletionDetachesPinAndThread)
{
  Irq_sender *s = irq();
  ASSERT_TRUE(chip.attach(s, Level_pin, true));
  ASSERT_EQ(bind(s, Thread_slot, 1), 0u);
  s->trigger();
  ASSERT_TRUE(s->in_sender_list());
  Mword const used = quota.used();
  Mword const refs = rcv->ref_cnt();

  // The object is deleted here, so TearDown() must not find it in the list and delete it again.
  irqs.clear();
  Reap_list reap;
  s->begin_delete(&reap);
  reap.drain();
  EXPECT_EQ(chip.irq(Level_pin), nullptr);
  EXPECT_TRUE(rcv->sender_list()->empty());
  EXPECT_EQ(rcv->ref_cnt(), refs - 1);
  // The charge returns once the list is drained, as the operator delete hands the element back
  // together with its quota.
  EXPECT_EQ(quota.used(), used - Irq_object::charge());
}

// ------------------------------------------------------------- protocol

struct Proto_case
{
  char const *what;
  Mword flags;
  Msg_tag tag;
  Mword op;
  Mword reply;                          // the tag register afterwards
};

struct Irq_proto : Irq_sender_test, testing::WithParamInterface<Proto_case> {};

TEST_P(Irq_proto, DecodesLabelsAndOperations)
{
  Proto_case const &c = GetParam();
  Irq_sender *s = irq();
  drv->access_utcb()->values[0] = c.op;
  // Both halves of the timeout word are zero timeouts, so a case that gets as far as the receive
  // phase returns at once.
  EXPECT_EQ(invoke(s, c.flags, c.tag, 3, Rcv_zero | (Rcv_zero << 16)), c.reply) << c.what;
}

constexpr Mword Call = ZV_SYSF_SEND | ZV_SYSF_RECV;
// Takes the code already negated, unlike error() in the implementation.
constexpr Mword err(long e) { return Msg_tag(e, 0, 0, 0).raw(); }

// The send-only case has no receive phase, so the error is dropped and the register keeps the tag
// of the request. In the last case the hit finds no target and is not counted; the receive then
// times out and adds the error flag to the tag that was passed in.
INSTANTIATE_TEST_SUITE_P(
    Labels, Irq_proto,
    testing::Values(
        Proto_case{"kirq unknown op", Call, Msg_tag(-1, 1, 0, 0), 7, err(-ZV_ENOSYS)},
        Proto_case{"kirq unknown op, send only", ZV_SYSF_SEND, Msg_tag(-1, 1, 0, 0), 7,
                   Msg_tag(-1, 1, 0, 0).raw()},
        Proto_case{"kobj unknown op", Call, Msg_tag(-10, 1, 0, 0), 3, err(-ZV_ENOSYS)},
        Proto_case{"kirqsnd unknown op", Call, Msg_tag(-18, 1, 0, 0), 0, err(-ZV_ENOSYS)},
        Proto_case{"no words", Call, Msg_tag(-18, 0, 0, 0), 0, err(-ZV_EINVAL)},
        Proto_case{"other label", Call, Msg_tag(-20, 1, 0, 0), 0, err(-ZV_EBADPROTO)},
        Proto_case{"trigger unbound, then nothing to receive", Call, Msg_tag(-1, 0, 0, 0), 0,
                   Msg_tag(-1, 0, 0, 0).raw() | Msg_tag::Error}),
    [](auto const &i) { return "case" + std::to_string(i.index); });

TEST_F(Irq_sender_test, FactoryMakesIrqSendersAndSemaphores)
{
  EXPECT_EQ(Irq_sender::Type.name, std::string("IRQ ipc"));
  Irq_sender *s = irq();
  Kobject *k = s;
  EXPECT_EQ(dyn_cast<Irq_sender>(k), s);
  EXPECT_EQ(irq_object_line(k), static_cast<Irq_line *>(s));
  EXPECT_EQ(irq_object_line(static_cast<Kobject *>(rcv)), nullptr);
  // The Kobject part sits at a fixed distance from the start of the object, and this pins that
  // distance to Kobject_pos.
  EXPECT_EQ(reinterpret_cast<Address>(k) - reinterpret_cast<Address>(s),
            Mword(Irq_object::Kobject_pos));
  EXPECT_EQ(s->label(), ~Mword(0));
  // A new object already has a chip, so trigger() and unmask() work before a pin is attached.
  EXPECT_EQ(s->chip(), &Soft_irq_chip::detached);
}

}
