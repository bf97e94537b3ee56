/*
 * Drives semaphores as a caller and an interrupt line would and checks reply tags, counts, wait
 * queues and chip operations. Requests run in the current simulated thread: down() goes through
 * invoke(), which fills that thread's UTCB and entry frame and hands back the tag register. A
 * blocking down and its waker share one host thread, so the waker's side sits in the
 * Sim::on_switch hook, installed before the down and run when the blocked thread switches away.
 * Semaphores made by sem() stay in sems, from which TearDown deletes them.
 */
#include "semaphore_object.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zv/cap_selector.h>
#include <zv/error_codes.h>
#include <zv/ipc_error.h>
#include <zv/msg_tag.h>

#include "cpu.h"
#include "ipc_env.h"
#include "irq_chip_fake.h"
#include "reap_list.h"

namespace {

using Zv::Ipc_error;
using Zv::Msg_tag;

// With a count of 0, Rcv_zero makes a down fail at once and Never makes it block, so a down with
// Never needs a hook that ends the wait.
enum : Mword { Never = 0, Rcv_zero = 0x400, Level_pin = 3, Edge_pin = 9 };

constexpr Mword Call = ZV_SYSF_SEND | ZV_SYSF_RECV;

struct Semaphore_test : Ipc_env::Test
{
  Thread *drv = nullptr, *other = nullptr;
  Recording_chip chip{16, 0, 8};
  std::vector<Semaphore *> sems;

  void SetUp() override
  {
    Ipc_env::Test::SetUp();
    drv = thread(ta, 2);
    other = thread(ta, 2);
    run(drv);
  }

  void TearDown() override
  {
    // A test may end with another thread current. The hook goes before the deletions, because it
    // can hold references to locals of the finished test body and a switch during deletion would
    // call it.
    run(drv);
    Sim::on_switch = nullptr;
    for (Semaphore *s : sems)
      {
        Reap_list reap;
        s->begin_delete(&reap);
        reap.drain();
      }
    Ipc_env::Test::TearDown();
  }

  Semaphore *sem()
  {
    int err = 0;
    Kobject *o = Semaphore::create(&quota, nullptr, Msg_tag(), nullptr, &err);
    EXPECT_TRUE(o);
    // The conversion down to Irq_object and on to Semaphore must lead back to the same Kobject,
    // which the check below confirms.
    Semaphore *s = static_cast<Semaphore *>(Irq_object::from(o));
    EXPECT_EQ(static_cast<Kobject *>(s), o);
    sems.push_back(s);
    return s;
  }

  // The current thread invokes s: the tag register afterwards.
  static Mword invoke(Semaphore *s, Mword flags, Msg_tag tag, Mword op, Mword timeouts = Never,
                      Mword rights = 3)
  {
    Thread *t = Thread::current_thread();
    // The opcode is stored whatever word count the tag gives. The protocol case with no words thus
    // has a valid opcode in memory and must still be refused.
    t->access_utcb()->values[0] = op;
    Kernel_entry_frame *f = frame(t, tag, timeouts);
    s->invoke(flags, rights, f, t->access_utcb());
    return f->r[0];
  }

  // Sends label -20 with one word, the opcode. The default timeout keeps a test from blocking by
  // accident when the count is 0.
  static Mword down(Semaphore *s, Mword timeouts = Rcv_zero)
  { return invoke(s, Call, Msg_tag(-20, 1, 0, 0), Semaphore::Op_down, timeouts); }

  static Mword error() { return Thread::current_thread()->access_utcb()->error; }

  // The next switch away from the blocked thread plays f.
  static void meanwhile(std::function<void()> f)
  {
    // The flag is shared because std::function copies its callable: a plain bool would be separate
    // in every copy. It is set before f runs, so a switch made inside f does not play f again.
    auto done = std::make_shared<bool>(false);
    Sim::on_switch = [f, done](Context *, Context *) {
      if (!*done)
        {
          *done = true;
          f();
        }
    };
  }
};

// ------------------------------------------------------------- counting

TEST_F(Semaphore_test, UpsCountAndDownsConsume)
{
  Semaphore *s = sem();
  EXPECT_EQ(s->count(), 0);
  // A send-only trigger leaves the tag register as it was, so the expected result is the very tag
  // that was sent.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(invoke(s, ZV_SYSF_SEND, Msg_tag(-1, 0, 0, 0), 0), Msg_tag(-1, 0, 0, 0).raw());
  EXPECT_EQ(s->count(), 3);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(down(s), 0u);
  EXPECT_EQ(s->count(), 0);

  // The fourth down finds the count at 0. Its failure must leave neither a queue entry nor an IPC
  // state bit behind, or the thread's next wait would start from a stale state.
  EXPECT_EQ(down(s), Mword(Msg_tag::Error));
  EXPECT_EQ(error(), Mword(Ipc_error::Rcv_timeout));
  EXPECT_TRUE(s->waiters()->empty());
  EXPECT_EQ(drv->state() & Thread::Ipc_state_bits, 0u);
}

// A semaphore a long run of ups has brought close to the top.
struct Nearly_full : Semaphore
{
  // Presets the protected count, since getting there by ups would take 2147483646 calls.
  explicit Nearly_full(Ram_quota *q) : Semaphore(q) { _count = Max_count - 1; }
};

TEST_F(Semaphore_test, CountSaturatesAtTheTop)
{
  Nearly_full s(&quota);
  {
    // up() is called directly here and requires interrupts off, which the guard provides. The
    // three calls see Max_count - 1, Max_count and Max_count: the first reaches the top and the
    // others leave it there instead of wrapping to a negative count.
    Cpu_lock_guard g;
    EXPECT_EQ(s.up(), Semaphore::Max_count - 1);
    EXPECT_EQ(s.up(), Semaphore::Max_count);
    EXPECT_EQ(s.up(), Semaphore::Max_count);
  }
  EXPECT_EQ(s.count(), Semaphore::Max_count);
  EXPECT_EQ(down(&s), 0u);
  EXPECT_EQ(s.count(), Semaphore::Max_count - 1);
}

// -------------------------------------------------------- pin handling

struct Sem_case
{
  char const *what;
  bool edge;
  // h hit, d down (zero timeout), u unmask
  char const *events;
  // Operations without their pin number, which the test appends: "ack" is compared as "ack 9" on
  // the edge pin and "ack 3" would be its level form.
  std::vector<std::string> ops;
  Smword count;
};

struct Sem_hits : Semaphore_test, testing::WithParamInterface<Sem_case> {};

TEST_P(Sem_hits, CountAndMask)
{
  Sem_case const &c = GetParam();
  Semaphore *s = sem();
  Mword const pin = c.edge ? Edge_pin : Level_pin;
  ASSERT_TRUE(chip.attach(s, pin, true));
  // Attaching records an unmask of its own, so the log is cleared to hold just what the events
  // cause.
  chip.ops.clear();
  for (char const *e = c.events; *e; ++e)
    switch (*e)
      {
      case 'h':
        s->hit();
        break;
      case 'd':
        down(s);
        break;
      case 'u':
        invoke(s, ZV_SYSF_SEND, Msg_tag(-1, 1, 0, 0), Irq_object::Op_unmask_alt);
        break;
      }
  std::vector<std::string> ops;
  for (std::string const &o : c.ops)
    ops.push_back(o + " " + std::to_string(pin));
  EXPECT_EQ(chip.ops, ops) << c.what;
  EXPECT_EQ(s->count(), c.count) << c.what;
}

// In "hhd" the count runs 1, 2, 1: the second hit masks and the down to 1 unmasks. In "hhhd" it
// runs 1, 2, 3, 2: the third hit finds the pin masked and merely acks, and the down stops at 2,
// too high to unmask. A level pin is masked by its first hit, and an explicit unmask takes effect
// at count 0 but not at 1.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Sem_hits,
    testing::Values(
        Sem_case{"edge: one up acks", true, "h", {"ack"}, 1},
        Sem_case{"edge: count 2 masks, the down to 1 unmasks", true, "hhd",
                 {"ack", "mask_and_ack", "unmask"}, 1},
        Sem_case{"edge: masked pin stays masked at 3", true, "hhhd",
                 {"ack", "mask_and_ack", "ack"}, 2},
        Sem_case{"edge: down to 0 leaves the pin", true, "hd", {"ack"}, 0},
        Sem_case{"level: masked until unmasked", false, "hdu",
                 {"mask_and_ack", "unmask"}, 0},
        Sem_case{"level: unmask with a count leaves the pin", false, "hu", {"mask_and_ack"}, 1}),
    [](auto const &i) { return "case" + std::to_string(i.index); });

TEST_F(Semaphore_test, CreatedWantingItsPinUnmasked)
{
  Semaphore *s = sem();
  // The semaphore counts as enabled before it has a pin, which is why the attach below unmasks the
  // pin without a request.
  EXPECT_TRUE(s->enabled());
  EXPECT_EQ(Semaphore::Type.name, std::string("IRQ sem"));
  ASSERT_TRUE(chip.attach(s, Edge_pin, true));
  EXPECT_EQ(chip.ops, std::vector<std::string>{"unmask 9"});
}

// ------------------------------------------------------------ blocking

TEST_F(Semaphore_test, BlockedDownIsWokenByAnUp)
{
  Semaphore *s = sem();
  meanwhile([&] {
    // The down has queued the thread before it switches away. The cast goes through Sender, the
    // base that carries the thread's list element.
    EXPECT_EQ(s->waiters()->first(), static_cast<Prio_list_elem *>(static_cast<Sender *>(drv)));
    s->trigger();
  });
  EXPECT_EQ(down(s, Never), 0u);
  // The up is used up by the waiter's down, so nothing remains for a later one.
  EXPECT_EQ(s->count(), 0);
  EXPECT_TRUE(s->waiters()->empty());
  EXPECT_EQ(drv->state() & Thread::Ipc_state_bits, 0u);
  EXPECT_EQ(drv->rcv_partner(), nullptr);
}

TEST_F(Semaphore_test, UpOnAnotherCpuPostsTheWaiterReady)
{
  Cpu::set_online_mask(3);
  Context *k1 = Sim::make_kernel_context(1);
  // The thread leaves its old ready queue before its CPU numbers change and then joins the queue
  // of CPU 1, so queue and CPU agree when it runs.
  rq().dequeue(other->sched());
  other->set_home_cpu(1);
  other->set_cpu(1);
  Sched_context::rq.cpu(1).ready_enqueue(other->sched());
  Semaphore *s = sem();

  run(other);
  meanwhile([&] {
    Sim::run(drv);
    s->trigger();
    // Not changed from here: posted to CPU 1.
    EXPECT_FALSE(other->state() & Thread_ready);
    EXPECT_TRUE(other->in_pending_ready());
    // The wake-up takes effect on the waiter's own CPU: a context there works through the pending
    // queue, which makes the thread ready and lets the down return.
    Sim::run(k1);
    Context *m = nullptr;
    Context::handle_pending_ready(Context::pending_ready_queue(1), &m);
  });
  EXPECT_EQ(down(s, Never), 0u);
  EXPECT_TRUE(s->waiters()->empty());
  Sched_context::rq.cpu(1).dequeue(other->sched());
}

TEST_F(Semaphore_test, LateWakeUpWhileQueuedKeepsWaiting)
{
  Semaphore *s = sem();
  // Two switches are expected. The first gets a ready bit without any up, so the down must see
  // that it is still queued and block again; the second brings the real up. meanwhile() would not
  // do, as it plays its function once.
  int step = 0;
  Sim::on_switch = [&](Context *, Context *) {
    if (step == 0)
      drv->state_add(Thread_ready);    // posted by an earlier wait's waker
    else if (step == 1)
      {
        EXPECT_TRUE(drv->in_sender_list());
        s->trigger();
      }
    ++step;
  };
  EXPECT_EQ(down(s, Never), 0u);
  EXPECT_EQ(step, 2);
  EXPECT_TRUE(s->waiters()->empty());
  EXPECT_EQ(s->count(), 0);
}

struct End_case
{
  char const *what;
  Mword state;                          // what ends the wait
  Mword error;
};

struct Sem_wait_end : Semaphore_test, testing::WithParamInterface<End_case> {};

TEST_P(Sem_wait_end, LeavesTheQueue)
{
  End_case const &c = GetParam();
  Semaphore *s = sem();
  // The ready bit and the reason arrive together, so the thread resumes with the reason already
  // visible.
  meanwhile([&] { drv->state_add(Thread_ready | c.state); });
  EXPECT_EQ(down(s, Never), Mword(Msg_tag::Error)) << c.what;
  EXPECT_EQ(error(), c.error) << c.what;
  EXPECT_TRUE(s->waiters()->empty()) << c.what;
  EXPECT_EQ(drv->state() & Thread::Ipc_state_bits, 0u) << c.what;

  // The queue works on.
  s->trigger();
  // A count of 1 shows that the up found no leftover waiter to give itself to.
  EXPECT_EQ(s->count(), 1) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Ends, Sem_wait_end,
    testing::Values(End_case{"timeout", Thread_timeout, Ipc_error::Rcv_timeout},
                    End_case{"cancel", Thread_cancel, Ipc_error::Rcv_canceled}),
    [](auto const &i) { return std::string(i.param.what); });

TEST_F(Semaphore_test, UpBeforeTheTimeoutIsSeenWins)
{
  Semaphore *s = sem();
  meanwhile([&] {
    // The up has already served the waiter when the timeout bit appears. Reporting the timeout
    // would lose that up, since the count is back at 0.
    s->trigger();
    drv->state_add(Thread_timeout);
  });
  EXPECT_EQ(down(s, Never), 0u);
  EXPECT_EQ(s->count(), 0);
}

TEST_F(Semaphore_test, DeletionWakesWaitersWithAnError)
{
  Semaphore *s = sem();
  // This test deletes the semaphore itself, so TearDown must not find it in the list.
  sems.clear();
  Mword const used = quota.used();
  // The deletion road's first two steps, while the thread waits.
  meanwhile([&] {
    // The lock is invalidated before the waiters are woken, so a down that starts in between
    // cannot join a queue that nobody will wake again.
    s->existence_lock().invalidate();
    Reap_list reap;
    s->destroy(&reap);
  });
  EXPECT_EQ(down(s, Never), Mword(Msg_tag::Error));
  EXPECT_EQ(error(), Mword(Ipc_error::Snd_not_existent));
  EXPECT_TRUE(s->waiters()->empty());

  // A down while the deletion runs gets the same answer at once.
  EXPECT_EQ(down(s, Never), Mword(Msg_tag::Error));
  EXPECT_EQ(error(), Mword(Ipc_error::Snd_not_existent));

  // Dropping the last reference answers true, and then the object may be deleted. The quota must
  // fall by exactly one object's charge.
  EXPECT_TRUE(s->release_ref());
  delete static_cast<Kobject *>(s);
  EXPECT_EQ(quota.used(), used - Irq_object::charge());
}

// ------------------------------------------------------------- protocol

struct Proto_case
{
  char const *what;
  Mword flags;
  Msg_tag tag;
  Mword op, rights;
  Mword reply;
};

struct Sem_proto : Semaphore_test, testing::WithParamInterface<Proto_case> {};

// The reply to a refused call carries the negative error code as its label and no words.
constexpr Mword err(long e) { return Msg_tag(e, 0, 0, 0).raw(); }

TEST_P(Sem_proto, DecodesLabelsAndOperations)
{
  Proto_case const &c = GetParam();
  Semaphore *s = sem();
  EXPECT_EQ(invoke(s, c.flags, c.tag, c.op, Rcv_zero, c.rights), c.reply) << c.what;
}

// Each refusal case breaks one thing, so its code names one check: rights 1 instead of 3, opcode 1
// or 3, zero words, or label -18. The last case is a valid down on a count of 0: it times out at
// once, and the error flag shows although the caller asked for no receive phase.
INSTANTIATE_TEST_SUITE_P(
    Labels, Sem_proto,
    testing::Values(
        Proto_case{"down without S", Call, Msg_tag(-20, 1, 0, 0), 0, 1, err(-ZV_EPERM)},
        Proto_case{"unknown op", Call, Msg_tag(-20, 1, 0, 0), 1, 3, err(-ZV_ENOSYS)},
        Proto_case{"kirq unknown op", Call, Msg_tag(-1, 1, 0, 0), 3, 3, err(-ZV_ENOSYS)},
        Proto_case{"no words", Call, Msg_tag(-20, 0, 0, 0), 0, 3, err(-ZV_EINVAL)},
        Proto_case{"other label", Call, Msg_tag(-18, 1, 0, 0), 0, 3, err(-ZV_EBADPROTO)},
        Proto_case{"down send-only shows only errors", ZV_SYSF_SEND, Msg_tag(-20, 1, 0, 0), 0, 3,
                   Mword(Msg_tag::Error)}),
    [](auto const &i) { return "case" + std::to_string(i.index); });

}
