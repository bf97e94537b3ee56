/*
 * Exercises deferred requests and cross-CPU calls on simulated CPUs, with the test playing both
 * sides in turn. Sim::run() makes a context the current one, and current_cpu() follows it. send()
 * plays the requester and request_ipi() the CPU that takes the IPI; between the two the tests look
 * at queues, state bits and recorded IPIs. A Request_log passed as the handler's argument sets
 * what the handler answers and records where it ran. Ready queues outlive a single case, so the
 * loops take their targets out again before the next one.
 */
#include "drq.h"

#include <vector>

#include <gtest/gtest.h>

#include "context.h"
#include "cpu_call.h"
#include "ipi.h"
#include "ready_queue.h"
#include "sim_cpus.h"
#include "switch_lock.h"

namespace {

using Sim::Sim_context;

struct Request_log
{
  std::vector<std::pair<Context *, unsigned>> calls;   // target, its CPU
  Mword answer = 0;
  Mword make_ready = 0;
};

// make_ready is 0 by default, which adds no state bit. The current CPU is logged rather than the
// target's home, so that a test sees where the handler ran.
Mword handler(Drq *, Context *target, void *arg)
{
  auto *log = static_cast<Request_log *>(arg);
  log->calls.emplace_back(target, current_cpu());
  target->state_add(log->make_ready, false);
  return log->answer;
}

struct Drq_test : Sim::Cpus<2>
{
  Sim_context *kernel[2];

  void SetUp() override
  {
    Sim::Cpus<2>::SetUp();
    kernel[1] = Sim::make_kernel_context(1);
    kernel[0] = Sim::make_kernel_context(0);
  }

  // r sends its own DRQ to t and then waits for the answer.
  bool send(Context *r, Context *t, Request_log *log)
  {
    Sim::run(r);
    r->own_drq()->set(handler, log);
    r->state_add(Thread_drq_wait);
    return t->enqueue_drq(r->own_drq());
  }

  // The request IPI's work on cpu.
  bool request_ipi(unsigned cpu)
  {
    // The kernel context is made current, so that a context from the queue counts as one that does
    // not run.
    Sim::run(kernel[cpu]);
    Context *migrate = nullptr;
    return Context::handle_pending_ready(Context::pending_ready_queue(cpu), &migrate);
  }

  static Ipi::Counters counters(unsigned cpu) { return Ipi::counters.cpu(cpu); }
};

TEST_F(Drq_test, LocalRequestRunsAtOnceAndTheAnswerIsNotQueued)
{
  struct Case { char const *name; Mword target_state, make_ready, answer; bool resched, waits; };
  // Second case: the handler answers 0, yet enqueue_drq_local() finds the target ready and not
  // listed, queues it and returns true. Fourth case: No_answer makes Drq::run() return false, so
  // nothing clears the requester's Thread_drq_wait.
  Case const cases[] = {
    {"target blocked, stays so", 0, 0, 0, false, false},
    {"handler makes the target ready: it is queued", 0, Thread_ready, 0, true, false},
    {"handler asks for a reschedule", Thread_ready, 0, Drq::Need_resched, true, false},
    {"handler answers itself: the requester waits on", 0, 0, Drq::No_answer, false, true},
  };
  for (Case const &c : cases)
    {
      Sim_context *r = Sim::make_context(0);
      Sim_context *t = Sim::make_context(0, 1, c.target_state);
      Request_log log;
      log.answer = c.answer;
      log.make_ready = c.make_ready;
      // A ready target must be listed beforehand; otherwise enqueue_drq_local() would list it, and
      // the true would not come from the handler's answer.
      if (c.target_state)
        Sched_context::rq.cpu(0).ready_enqueue(t->sched());

      EXPECT_EQ(send(r, t, &log), c.resched) << c.name;
      ASSERT_EQ(log.calls.size(), 1u) << c.name;
      EXPECT_EQ(log.calls[0].first, t) << c.name;
      EXPECT_EQ(bool(r->state() & Thread_drq_wait), c.waits) << c.name;
      EXPECT_FALSE(r->drq_pending()) << c.name;
      EXPECT_FALSE(t->drq_pending()) << c.name;
      EXPECT_EQ(t->in_ready_list(), bool(t->state() & Thread_ready)) << c.name;
      EXPECT_TRUE(Sim::ipis.empty()) << c.name;
      Sched_context::rq.cpu(0).dequeue(t->sched());
      r->state_del(Thread_drq_wait);
    }
}

TEST_F(Drq_test, RemoteRoundTripWithOneIpiPerEmptyQueue)
{
  Sim_context *r1 = Sim::make_context(0), *r2 = Sim::make_context(0);
  // t2 starts with state 0, so running its request must not put it in the ready queue, while t1
  // must land there.
  Sim_context *t1 = Sim::make_context(1), *t2 = Sim::make_context(1, 1, 0);
  Request_log log1, log2;

  EXPECT_FALSE(send(r1, t1, &log1));
  EXPECT_FALSE(send(r2, t2, &log2));
  EXPECT_TRUE(log1.calls.empty());
  EXPECT_TRUE(t1->drq_pending());
  EXPECT_TRUE(t1->in_pending_ready());
  EXPECT_TRUE(t2->in_pending_ready());
  // Two requests before CPU 1 reacts: one IPI.
  EXPECT_EQ(Sim::ipis, (std::vector<Sim::Sent_ipi>{{1, Ipi::Request}}));
  EXPECT_EQ(counters(0).sent, 1u);

  // CPU 1 takes both over and runs their requests on their behalf; the
  // answers travel back with one IPI.
  request_ipi(1);
  EXPECT_TRUE(Context::pending_ready_queue(1)->empty());
  ASSERT_EQ(log1.calls.size(), 1u);
  EXPECT_EQ(log1.calls[0], std::make_pair(static_cast<Context *>(t1), 1u));
  ASSERT_EQ(log2.calls.size(), 1u);
  EXPECT_EQ(log2.calls[0], std::make_pair(static_cast<Context *>(t2), 1u));
  EXPECT_FALSE(t1->drq_pending() || t2->drq_pending());
  EXPECT_FALSE((t1->state() | t2->state()) & Thread_drq_ready);
  EXPECT_TRUE(t1->in_ready_list());
  EXPECT_FALSE(t2->in_ready_list());
  // The answers sit on the requesters' own queues until CPU 0 takes its IPI. The first answer
  // raises it; the second finds CPU 0's pending queue filled.
  EXPECT_TRUE(r1->drq_pending() && r2->drq_pending());
  EXPECT_EQ(Sim::ipis.back(), (Sim::Sent_ipi{0, Ipi::Request}));
  EXPECT_EQ(counters(1).sent, 1u);
  EXPECT_TRUE(Sim::switches.empty());

  // Back on CPU 0 the answers end both waits.
  EXPECT_TRUE(request_ipi(0));
  for (Sim_context *r : {r1, r2})
    {
      EXPECT_FALSE(r->state() & Thread_drq_wait);
      EXPECT_TRUE(r->state() & Thread_ready);
      EXPECT_TRUE(r->in_ready_list());
    }
}

// A target that its CPU does not run, however low its priority and busy
// its CPU, answers when the CPU takes the request IPI: a requester on
// another CPU never waits for the target's turn (which a busy context
// above it may never give it).
TEST_F(Drq_test, RequestIpiAnswersForATargetThatDoesNotRun)
{
  struct Case { char const *name; unsigned prio; Mword state; bool resched; };
  // The busy context has priority 5: 0 does not preempt it, a blocked target is not weighed at
  // all, and an equal 5 does preempt, so handle_pending_ready() returns true.
  Case const cases[] = {
    {"ready below the busy context", 0, Thread_ready, false},
    {"blocked", 3, 0, false},
    {"ready at the busy context's priority: it preempts", 5, Thread_ready, true},
  };
  for (Case const &c : cases)
    {
      Sim_context *busy = Sim::make_context(1, 5);
      Sim_context *t = Sim::make_context(1, c.prio, c.state);
      Sim_context *r = Sim::make_context(0);
      Ready_queue &rq1 = Sched_context::rq.cpu(1);
      rq1.ready_enqueue(busy->sched());
      rq1.set_current_sched(busy->sched());
      if (c.state)
        rq1.ready_enqueue(t->sched());
      Request_log log;
      EXPECT_FALSE(send(r, t, &log)) << c.name;

      // busy, not the kernel context, is current here, since take_over_pending() weighs the target
      // against the current context's priority.
      Sim::run(busy);
      Context *migrate = nullptr;
      EXPECT_EQ(Context::handle_pending_ready(Context::pending_ready_queue(1), &migrate),
                c.resched) << c.name;
      ASSERT_EQ(log.calls.size(), 1u) << c.name;
      EXPECT_EQ(log.calls[0], std::make_pair(static_cast<Context *>(t), 1u)) << c.name;
      EXPECT_FALSE(t->state() & Thread_drq_ready) << c.name;
      EXPECT_EQ(t->state(), c.state) << c.name;
      EXPECT_EQ(t->in_ready_list(), bool(c.state)) << c.name;
      // The claim taken in handle_drq_queue_not_running() is given back: 2 while the requests run,
      // 0 after.
      EXPECT_EQ(t->running_under_lock(), 0u) << c.name;
      EXPECT_TRUE(Sim::switches.empty()) << c.name;
      EXPECT_TRUE(r->drq_pending()) << c.name;

      request_ipi(0);
      EXPECT_FALSE(r->state() & Thread_drq_wait) << c.name;
      rq1.dequeue(t->sched());
      rq1.dequeue(busy->sched());
      Sched_context::rq.cpu(0).dequeue(r->sched());
      Sim::ipis.clear();
    }
}

// A target that runs on another CPU under a switch lock is not run a
// second time: it takes its requests itself, and when that CPU lets it go
// first, they go home with it.
TEST_F(Drq_test, TargetRunningUnderALockElsewhereTakesItsRequestsHome)
{
  Sim_context *t = Sim::make_context(1, 0);
  Sim_context *r = Sim::make_context(0);
  Switch_lock l;
  Sim::run(t);
  ASSERT_EQ(l.lock(), Switch_lock::Locked);
  t->set_cpu(0);                                     // helped on CPU 0
  Request_log log;
  send(r, t, &log);

  Sim_context *busy = Sim::make_context(1, 5);
  Sim::run(busy);
  Context *migrate = nullptr;
  // The claim fails because t's word already reads 2, not 0 or a helper's 1: the request stays
  // queued and Thread_drq_ready is set.
  Context::handle_pending_ready(Context::pending_ready_queue(1), &migrate);
  EXPECT_TRUE(log.calls.empty());
  EXPECT_TRUE(t->state() & Thread_drq_ready);
  EXPECT_EQ(t->running_under_lock(), 2u);

  // CPU 0 switches away from t: t goes back to CPU 1's pending queue.
  Sim::ipis.clear();
  Sim::run(kernel[0]);
  // Ends t's run on CPU 0: the word drops to 0 and t is queued for its home CPU, with its request
  // still waiting.
  Context::switched_from(t);
  EXPECT_EQ(t->running_under_lock(), 0u);
  EXPECT_TRUE(t->in_pending_ready());
  EXPECT_EQ(Sim::ipis, (std::vector<Sim::Sent_ipi>{{1, Ipi::Request}}));

  t->set_cpu(1);
  Sim::run(busy);
  Context::handle_pending_ready(Context::pending_ready_queue(1), &migrate);
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_FALSE(t->state() & Thread_drq_ready);
  EXPECT_TRUE(r->drq_pending());
  Sched_context::rq.cpu(1).dequeue(t->sched());
}

TEST_F(Drq_test, RequestToAnOfflineCpuRunsOnTheSender)
{
  Sim_context *r = Sim::make_context(0);
  Sim_context *t = Sim::make_context(2, 1, 0);   // CPU 2 is offline
  Request_log log;
  log.make_ready = Thread_ready;
  // The handler answers 0; the true comes from making t ready, which puts it in CPU 2's ready
  // queue. Thread_drq_wait is cleared directly, as the request runs with local set.
  EXPECT_TRUE(send(r, t, &log));
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0].second, 0u);
  EXPECT_FALSE(r->state() & Thread_drq_wait);
  EXPECT_TRUE(Sched_context::rq.cpu(2).head(1) == t->sched());
  EXPECT_TRUE(Sim::ipis.empty());
}

TEST_F(Drq_test, PendingReadyAppliesPostedStateAndReportsMigrations)
{
  Sim_context *a = Sim::make_context(1, 1, 0), *b = Sim::make_context(1, 1, 0);
  Sim::run(kernel[0]);
  EXPECT_TRUE(a->post_pending_state(0, Thread_ready));
  a->queue_on_home_cpu();
  a->state_add(Thread_migrate, false);
  b->exchange_migration(reinterpret_cast<Migration_request *>(0x1000));
  b->queue_on_home_cpu();
  // b is still homed on CPU 1 after its migration, so take_over_pending(true) lists it once
  // on_migration has made it ready.
  b->on_migration = [](Sim_context *c) {
    c->state_add(Thread_ready);
    return true;
  };
  // Two contexts are queued for CPU 1 with one IPI: the second finds the queue filled.
  EXPECT_EQ(Sim::ipis.size(), 1u);

  EXPECT_TRUE(request_ipi(1));
  EXPECT_TRUE(a->state() & Thread_ready);
  EXPECT_EQ(a->pending_set(), 0u);
  EXPECT_FALSE(a->state() & Thread_migrate);
  EXPECT_EQ(a->rearms, 1u);
  EXPECT_TRUE(a->in_ready_list());
  EXPECT_EQ(b->migrations, 1u);
  EXPECT_TRUE(b->in_ready_list());

  // The current context with a migration is left to the caller.
  Sim_context *c = Sim::make_context(1);
  c->exchange_migration(reinterpret_cast<Migration_request *>(0x2000));
  Sim::run(kernel[0]);
  c->queue_on_home_cpu();
  Sim::run(c);
  Context *migrate = nullptr;
  Context::handle_pending_ready(Context::pending_ready_queue(1), &migrate);
  EXPECT_EQ(migrate, c);
  EXPECT_EQ(c->migrations, 0u);
}

TEST_F(Drq_test, QueueHandlingRearmsAndReschedules)
{
  Sim_context *c = Sim::make_context(0);
  Sim::run(c);
  c->state_add(Thread_migrate | Thread_resched);
  // Thread_resched alone makes this true, and Thread_migrate rearms the timeout. The second call
  // finds both bits gone and no request, and returns false.
  EXPECT_TRUE(c->handle_drq_queue());
  EXPECT_EQ(c->rearms, 1u);
  EXPECT_FALSE(c->state() & (Thread_migrate | Thread_resched));
  EXPECT_FALSE(c->handle_drq_queue());
}

TEST_F(Drq_test, KernelContextRunsItsOwnRequestDirectly)
{
  Request_log log;
  log.answer = Drq::Need_resched | Drq::No_answer;
  Sim::run(kernel[0]);
  // The kernel context is current, so the handler runs inside the call, without a switch;
  // Need_resched gives the true.
  EXPECT_TRUE(kernel[0]->kernel_context_drq(handler, &log));
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0].first, kernel[0]);
  EXPECT_TRUE(Sim::switches.empty());

  // From another context: the kernel DRQ, run by the kernel context
  // when it resumes.
  Sim_context *c = Sim::make_context(0);
  Sim::run(c);
  // The hook plays the resumed kernel context, which handles its request queue when it runs again;
  // without it the kernel DRQ would stay queued.
  Sim::on_switch = [](Context *, Context *to) { to->handle_drq_queue(); };
  log.calls.clear();
  c->kernel_context_drq(handler, &log);
  EXPECT_EQ(Sim::switches, (std::vector<Sim::Switch>{{c, kernel[0]}}));
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(Context::kernel_drq(0)->requester(), c);
  EXPECT_EQ(Sched_context::rq.cpu(0).current_sched(), kernel[0]->sched());
}

// Logs the CPU number passed to it; the constant true lets a test see that execute() passes on the
// wish for a reschedule.
bool count_call(void *arg, unsigned const *cpu)
{
  static_cast<std::vector<unsigned> *>(arg)->push_back(*cpu);
  return true;
}

TEST(Cpu_call, RunsOnTheTargetAndClearsTheWaitWord)
{
  // Not built on the fixture, so it has to call setup and teardown itself.
  Sim::setup(2);
  std::vector<unsigned> ran;
  Cpu_call a(count_call, &ran), b(count_call, &ran);
  a.post(1);
  b.post(1);
  EXPECT_FALSE(a.done());
  // Unlike requests, these calls raise one IPI per post, even while the queue is filled.
  EXPECT_EQ(Sim::ipis, (std::vector<Sim::Sent_ipi>{{1, Ipi::Global_request},
                                                   {1, Ipi::Global_request}}));
  EXPECT_TRUE(Cpu_call_queue::queues.cpu(1).execute(1));
  EXPECT_EQ(ran, (std::vector<unsigned>{1, 1}));
  EXPECT_TRUE(a.done());
  EXPECT_TRUE(b.done());
  EXPECT_FALSE(Cpu_call_queue::queues.cpu(1).execute(1));
  Sim::teardown();
}

}
