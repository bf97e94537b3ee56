#include "thread.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zv/utcb.h>

#include "context_space.h"
#include "cpu_call.h"
#include "fpu.h"
#include "fpu_regs.h"
#include "ipi.h"
#include "irq_chip_fake.h"
#include "kernel_fakes.h"
#include "kip.h"
#include "kmem_alloc.h"
#include "mem_space.h"
#include "pmem_window.h"
#include "ram_quota.h"
#include "ready_queue.h"
#include "sim_cpus.h"
#include "timeout.h"

namespace {

using Sim::Sim_context;
using Sim::Switch;
using testing::StrEq;
using testing::ThrowsMessage;

struct Test_quota : Ram_quota
{
  explicit Test_quota(Mword limit) : Ram_quota(nullptr, limit) {}
};

// A task's memory space; deleted with the last reference its threads drop.
struct Test_space : Mem_space
{
  static inline unsigned deleted;
  explicit Test_space(bool identity = false) : Mem_space(nullptr), identity(identity) {}
  ~Test_space() override { ++deleted; }
  bool is_identity_space() const override { return identity; }
  bool identity;
};

struct Test_timeout : Timeout {};

std::vector<Sim::Sent_ipi> ipis(std::initializer_list<unsigned> cpus)
{
  std::vector<Sim::Sent_ipi> v;
  for (unsigned c : cpus)
    v.push_back({c, Ipi::Request});
  return v;
}

// Two simulated CPUs with their kernel contexts; CPU 0's runs.
struct Thread_test : Sim::Cpus<2>
{
  Kmem_alloc *saved_alloc = nullptr;
  Test_quota quota{1 << 20};
  Test_space kernel_space;
  Sim_context *k0 = nullptr, *k1 = nullptr;
  std::vector<Thread *> threads;

  void SetUp() override
  {
    Sim::Cpus<2>::SetUp();
    saved_alloc = Kmem_alloc::_alloc;
    Kmem_alloc::_alloc = Sim::heap();
    Fpu_regs::fake = Fpu_regs::Fake{};
    testing::internal::CaptureStdout();
    Fpu::init(0, false);
    testing::internal::GetCapturedStdout();
    Thread::set_kernel_space(&kernel_space);
    Test_space::deleted = 0;
    k1 = Sim::make_kernel_context(1);
    k0 = Sim::make_kernel_context(0);
  }

  void TearDown() override
  {
    Sim::on_switch = nullptr;
    for (Thread *t : threads)
      {
        for (unsigned cpu : {0U, 1U, Cpu_number::nil()})
          {
            rq(cpu).dequeue(t->sched());
            rq(cpu).dequeue(t->own_sched());
            Queue *q = Context::pending_ready_queue(cpu);
            q->lock();
            q->dequeue(t->pending_ready_link());
            q->unlock();
          }
        if (Timeout *to = t->timeout())
          to->reset();
        Thread::destroy(t);
      }
    Thread::set_kernel_space(nullptr);
    Kmem_alloc::_alloc = saved_alloc;
    Sim::Cpus<2>::TearDown();
  }

  static Ready_queue &rq(unsigned cpu) { return Sched_context::rq.cpu(cpu); }

  Thread *make_thread()
  {
    void *b = Thread::alloc_block(&quota);
    EXPECT_TRUE(b);
    Thread *t = new (b) Thread(&quota);
    threads.push_back(t);
    return t;
  }

  void forget(Thread *t) { std::erase(threads, t); }

  // A started thread homed on cpu, in the state given, queued when ready.
  Thread *started(unsigned cpu, unsigned prio = 2, Mword state = Thread_ready)
  {
    Thread *t = make_thread();
    t->set_home_cpu(cpu);
    t->set_cpu(cpu);
    t->own_sched()->set_prio(prio);
    t->state_change(0, state, false);
    if (state & Thread_ready_mask)
      rq(cpu).ready_enqueue(t->sched());
    return t;
  }

  // Started by exchange registers on CPU 0, never bound to a task.
  Thread *revived_without_task()
  {
    Thread *t = make_thread();
    t->set_home_cpu(0);
    t->set_cpu(0);
    EXPECT_TRUE(t->revive());
    rq(0).ready_enqueue(t->sched());
    return t;
  }

  // t runs on CPU 0 on its own timeslice.
  void running(Thread *t)
  {
    Sim::run(t);
    rq(0).ready_enqueue(t->sched());
    rq(0).set_current_sched(t->sched());
  }
};

TEST_F(Thread_test, NewUserThread)
{
  Mword const used = quota.used();
  Thread *t = make_thread();
  EXPECT_EQ(quota.used(), used + Config::Thread_block_size);

  EXPECT_EQ(t->state(false), Mword(Thread_dead));
  EXPECT_EQ(t->home_cpu(), Cpu_number::nil());
  EXPECT_EQ(t->utcb_user(), 0u);
  EXPECT_EQ(t->utcb_kernel(), 0u);
  EXPECT_EQ(t->pager(), Mword(Thread::No_cap));
  EXPECT_EQ(t->exc_handler(), Mword(Thread::No_cap));
  EXPECT_EQ(t->ref_cnt(), 1u);
  EXPECT_EQ(t->space(), &kernel_space);
  EXPECT_EQ(kernel_space.ref_cnt(), 0u);
  EXPECT_EQ(t->sched(), t->own_sched());
  EXPECT_EQ(t->sched()->prio(), 1u);
  EXPECT_EQ(t->sched()->quantum(), 10000u);
  EXPECT_EQ(t->exc_cont().ip, Mword(Thread::No_ip));
  EXPECT_EQ(t->hyp().hcr, 0x678103fu);
  EXPECT_EQ(t->magic(), Mword(Thread::Magic));
  EXPECT_EQ(t->delete_irq(), nullptr);
  EXPECT_FALSE(t->is_killed());
  EXPECT_TRUE(t->stack_canary_intact());

  // The frame at the block's top, cleared but for System mode.
  Kernel_entry_frame const *f = t->regs();
  EXPECT_EQ(reinterpret_cast<Address>(f + 1), t->block() + Config::Thread_block_size);
  EXPECT_EQ(f->psr, 0x1fu);
  EXPECT_EQ(f->pc, 0u);
  EXPECT_EQ(f->usp, 0u);
  for (Mword r : f->r)
    EXPECT_EQ(r, 0u);

  // The first switch-in pops user_start; then the stack starts at the
  // frame's registers.
  auto const *sp = reinterpret_cast<Mword const *>(t->kernel_sp());
  EXPECT_EQ(sp + 1, t->init_stack());
  EXPECT_EQ(t->init_stack(), f->r);
  EXPECT_EQ(*sp, reinterpret_cast<Mword>(&Thread::user_start));
  EXPECT_LT(t->stack_limit(), t->kernel_sp());
}

TEST_F(Thread_test, BlockChargeFailsWithoutRoom)
{
  Test_quota small(Config::Thread_block_size - 1);
  EXPECT_EQ(Thread::alloc_block(&small), nullptr);
  EXPECT_EQ(small.used(), 0u);
}

TEST_F(Thread_test, BindsOnceAndReleasesToTheKernelSpace)
{
  Thread *t = make_thread();
  auto *a = new Test_space, *b = new Test_space;

  EXPECT_TRUE(t->bind(a, 0x1000, 0xf1000));
  EXPECT_EQ(t->space(), a);
  EXPECT_EQ(a->ref_cnt(), 1u);
  EXPECT_EQ(t->utcb_user(), 0x1000u);
  EXPECT_EQ(t->utcb_kernel(), 0xf1000u);
  EXPECT_EQ(t->tpidrurw(), 0x1000u);
  EXPECT_EQ(t->tpidruro(), 0x1000u);

  // Bound already: nothing changes.
  EXPECT_FALSE(t->bind(b, 0x2000, 0xf2000));
  EXPECT_EQ(t->space(), a);
  EXPECT_EQ(b->ref_cnt(), 0u);
  EXPECT_EQ(t->utcb_user(), 0x1000u);

  // The task's last reference deletes its space.
  t->release_space();
  EXPECT_EQ(t->space(), &kernel_space);
  EXPECT_EQ(Test_space::deleted, 1u);
  delete b;
}

TEST_F(Thread_test, KillOfALocalThread)
{
  struct Case
  {
    char const *name;
    Mword state;
    bool killed;       // the kill step ran
  } const cases[] = {
    {"ready", Thread_ready, true},
    {"blocked in IPC, in no ready queue", Thread_rcv_wait, true},
    {"dead, never started", Thread_dead, false},
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.name);
      Thread *v = started(0, 3, c.state);
      v->exc_cont().psr = 0x600001f3;

      EXPECT_TRUE(v->kill());
      EXPECT_TRUE(v->is_killed());
      Kernel_entry_frame const *f = v->regs();
      if (c.killed)
        {
          Mword const bits = Thread_ready | Thread_cancel | Thread_suspended;
          EXPECT_EQ(v->state(false) & bits, bits);
          EXPECT_EQ(v->ref_cnt(), 2u);
          EXPECT_EQ(f->pc, reinterpret_cast<Mword>(&thread_kill_trampoline));
          EXPECT_EQ(f->psr, 0x600001dau);           // HYP mode, IRQ and FIQ masked
          EXPECT_EQ(rq(0).head(3), v->sched());     // it runs into its kill entry
        }
      else
        {
          EXPECT_EQ(v->state(false), Mword(Thread_dead));
          EXPECT_EQ(v->ref_cnt(), 1u);
          EXPECT_EQ(f->psr, 0x1fu);
          EXPECT_FALSE(v->in_ready_list());
        }

      // Killing it again changes nothing.
      Mword const state = v->state(false), refs = v->ref_cnt();
      EXPECT_TRUE(v->kill());
      EXPECT_EQ(v->state(false), state);
      EXPECT_EQ(v->ref_cnt(), refs);
      EXPECT_TRUE(Sim::switches.empty());
    }
}

// A thread revived before the scheduler gave it a CPU waits in the ready
// queue of no CPU: killed, it must come to the killer's CPU to reach its
// kill entry, or it and its block stay for good.
TEST_F(Thread_test, KillOfAThreadHomedOnNoCpuRunsItHere)
{
  Thread *v = make_thread();
  v->state_change(~Mword(Thread_dead), Thread_ready, false);
  rq(Cpu_number::nil()).ready_enqueue(v->sched());

  EXPECT_TRUE(v->kill());
  EXPECT_EQ(v->home_cpu(), 0u);
  Mword const bits = Thread_ready | Thread_cancel | Thread_suspended;
  EXPECT_EQ(v->state(false) & bits, bits);
  EXPECT_EQ(v->ref_cnt(), 2u);
  EXPECT_EQ(v->regs()->pc, reinterpret_cast<Mword>(&thread_kill_trampoline));
  EXPECT_EQ(rq(0).head(1), v->sched());
  EXPECT_EQ(rq(Cpu_number::nil()).head(1), nullptr);
  EXPECT_TRUE(Sim::switches.empty());
}

TEST_F(Thread_test, KillOfAThreadOnAnotherCpuWaitsForItsDrq)
{
  Thread *killer = started(0, 2);
  running(killer);
  Thread *victim = started(1, 2, Thread_rcv_wait);

  Mword killer_waiting = 0;
  Sim::on_switch = [&](Context *from, Context *to) {
    if (from == killer && to == k0)
      {
        killer_waiting = killer->state(false);
        // CPU 1 takes the request IPI; the victim works off the DRQ.
        Sim::run(k1);
        Thread::handle_remote_rq_ipi(nullptr, 0);
        // CPU 0 takes the IPI of the answer.
        Sim::run(k0);
        Thread::handle_remote_rq_ipi(nullptr, 0);
      }
    else
      to->handle_drq_queue();                 // what a switched-in thread does first
  };

  EXPECT_TRUE(victim->kill());
  EXPECT_TRUE(killer_waiting & Thread_drq_wait);
  EXPECT_FALSE(killer_waiting & Thread_ready_mask);
  EXPECT_EQ(killer->state(false) & (Thread_drq_wait | Thread_ready), Mword(Thread_ready));

  Mword const bits = Thread_ready | Thread_cancel | Thread_suspended;
  EXPECT_EQ(victim->state(false) & bits, bits);
  EXPECT_EQ(victim->ref_cnt(), 2u);
  EXPECT_EQ(victim->regs()->pc, reinterpret_cast<Mword>(&thread_kill_trampoline));
  EXPECT_EQ(Sim::ipis, ipis({1, 0}));
  EXPECT_EQ(Sim::switches, (std::vector<Switch>{{killer, k0}, {k1, victim}, {k0, killer}}));
}

TEST_F(Thread_test, KillCleanupTearsDownAndHandsOverToTheKernelContext)
{
  Thread *t = started(0, 3);
  running(t);
  auto *task = new Test_space;
  Zv::Utcb utcb{};
  utcb.free_marker = 0xffffffff;
  ASSERT_TRUE(t->bind(task, 0x1000, reinterpret_cast<Address>(&utcb)));
  task->make_current(0);
  Recording_line irq;
  ASSERT_TRUE(t->register_delete_irq(&irq));
  Test_timeout timeout;
  timeout.set(5000, 0);
  t->set_timeout(&timeout);
  ASSERT_TRUE(Fpu::fpu.cpu(0).switchin(t, t->fpu_state(), &quota, true));
  t->inc_ref();                               // the test's: the block outlives the deletion
  ASSERT_TRUE(t->kill());
  ASSERT_EQ(t->ref_cnt(), 3u);

  bool grace_period = false;
  Sim::on_switch = [&](Context *from, Context *to) {
    ASSERT_EQ(from, t);
    ASSERT_EQ(to, k0);
    if (t->state(false) & Thread_lock_wait)
      {
        // Dead by now, and off every queue.
        EXPECT_TRUE(t->state(false) & Thread_dead);
        EXPECT_FALSE(t->in_ready_list());
        grace_period = true;
        Context::wake_after_grace_period(t->rcu_item());
      }
    else
      k0->handle_drq_queue();                 // the kernel context resumes: delete_dead
  };

  EXPECT_THAT([] { Thread::kill_entry(); }, ThrowsMessage<Kernel_stop>(StrEq("debugger: Im dead")));
  EXPECT_TRUE(grace_period);
  EXPECT_EQ(Sim::switches, (std::vector<Switch>{{t, k0}, {t, k0}}));

  EXPECT_EQ(t->state(false) & (Thread_dead | Thread_suspended | Thread_ready_mask),
            Mword(Thread_dead));
  EXPECT_EQ(t->home_cpu(), Cpu_number::nil());
  EXPECT_FALSE(t->in_ready_list());
  EXPECT_EQ(t->ref_cnt(), 2u);                // the kill reference is gone
  EXPECT_FALSE(timeout.is_set());
  EXPECT_EQ(utcb.free_marker, 0u);
  EXPECT_EQ(Fpu::fpu.cpu(0).owner(), nullptr);
  EXPECT_FALSE(t->state(false) & Thread_fpu_owner);
  EXPECT_EQ(t->space(), &kernel_space);
  EXPECT_EQ(Mem_space::current_mem_space(0), &kernel_space);
  EXPECT_EQ(Test_space::deleted, 1u);
  EXPECT_EQ(t->delete_irq(), nullptr);
  EXPECT_EQ(irq.chip(), &Soft_irq_chip::detached);
  EXPECT_EQ(rq(0).current_sched(), k0->sched());

  // Killed for good: neither a restart nor a new task brings it back.
  auto *other = new Test_space;
  EXPECT_FALSE(t->revive());
  EXPECT_FALSE(t->bind(other, 0x1000, 0xf1000));
  EXPECT_EQ(t->state(false) & (Thread_dead | Thread_ready_mask), Mword(Thread_dead));
  EXPECT_EQ(other->ref_cnt(), 0u);
  delete other;

  // Should it ever run into its kill entry again.
  testing::internal::CaptureStdout();
  Sim::run(t);
  EXPECT_THAT([] { Thread::kill_entry(); },
              ThrowsMessage<Kernel_stop>(StrEq("debugger: DEAD SCHED")));
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              testing::HasSubstr("Warning: dead thread scheduled"));
  Sim::run(k0);
}

// A wake-up that comes late, from an earlier wait (a posted Thread_ready
// that the request IPI applies only now), must not end the grace-period
// wait: the thread would loop in it with interrupts off for good, this
// CPU never passing the quiescent state that the grace period needs.
TEST_F(Thread_test, GracePeriodWaitOutlastsALateWakeUp)
{
  Thread *t = started(0, 3);
  running(t);
  t->inc_ref();                               // the test's: the block outlives the deletion
  ASSERT_TRUE(t->kill());

  unsigned waits = 0;
  Sim::on_switch = [&](Context *, Context *) {
    if (!(t->state(false) & Thread_lock_wait))
      k0->handle_drq_queue();                 // the kernel context resumes: delete_dead
    else if (++waits == 1)
      t->state_add(Thread_ready, false);      // late, from before
    else
      Context::wake_after_grace_period(t->rcu_item());
  };
  // Spinning instead of waiting ends the test.
  signal(SIGALRM, [](int) {
    fputs("the grace-period wait spins\n", stderr);
    _exit(1);
  });
  alarm(10);
  EXPECT_THAT([] { Thread::kill_entry(); }, ThrowsMessage<Kernel_stop>(StrEq("debugger: Im dead")));
  alarm(0);
  EXPECT_EQ(waits, 2u);
  EXPECT_EQ(Sim::switches, (std::vector<Switch>{{t, k0}, {t, k0}, {t, k0}}));
  EXPECT_EQ(t->state(false) & (Thread_dead | Thread_lock_wait | Thread_ready_mask),
            Mword(Thread_dead));
}

TEST_F(Thread_test, OnlyAThreadNeverKilledStartsAgain)
{
  struct Case { char const *name; bool kill; bool starts; } const cases[] = {
    {"new", false, true},
    {"new and killed", true, false},
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.name);
      Thread *t = make_thread();
      auto *task = new Test_space;
      if (c.kill)
        {
          EXPECT_TRUE(t->kill());
        }
      EXPECT_EQ(t->can_run_again(), c.starts);
      EXPECT_EQ(t->revive(), c.starts);
      EXPECT_EQ(t->bind(task, 0x1000, 0xf1000), c.starts);
      EXPECT_EQ(t->state(false), Mword(c.starts ? Thread_ready : Thread_dead));
      EXPECT_EQ(task->ref_cnt(), c.starts ? 1u : 0u);
      if (c.starts)
        {
          t->state_change(0, Thread_dead, false);
          t->release_space();
        }
      else
        delete task;
    }
}

TEST_F(Thread_test, TwoMigrationPostsCarryOutOnlyTheSecond)
{
  Thread *t = started(1, 2);
  Test_timeout timeout;
  Sim::run(k1);
  timeout.set(5000, 1);
  t->set_timeout(&timeout);
  Sim::run(k0);

  Sched_params first{{0, 0}, 5, 3000, 0, 0}, second{{0, 0}, 7, 4000, 0, 0};
  Migration_request r1{0, &first}, r2{0, &second};
  Mword const a = t->post_migration(&r1);
  Mword const b = t->post_migration(&r2);
  // The posters' records are not looked at again.
  first = second = Sched_params{{0, 0}, 99, 1, 0, 0};
  EXPECT_TRUE(t->migration_done(a));
  EXPECT_FALSE(t->migration_done(b));
  EXPECT_EQ(Sim::ipis, ipis({1}));

  // CPU 1, the home, moves it out to CPU 0's pending-ready queue.
  Sim::run(k1);
  Thread::handle_remote_rq_ipi(nullptr, 0);
  EXPECT_TRUE(t->migration_done(b));
  EXPECT_EQ(t->home_cpu(), 0u);
  EXPECT_EQ(t->sched()->prio(), 7u);
  EXPECT_EQ(t->sched()->quantum(), 4000u);
  EXPECT_EQ(t->sched()->left(), 4000u);
  EXPECT_TRUE(t->state(false) & Thread_migrate);
  EXPECT_FALSE(timeout.is_set());
  EXPECT_FALSE(t->in_ready_list());
  EXPECT_TRUE(t->in_pending_ready());
  EXPECT_EQ(Sim::ipis, ipis({1, 0}));

  // CPU 0 takes it in: its timeout is armed here and it runs at once.
  Sim::run(k0);
  Thread::handle_remote_rq_ipi(nullptr, 0);
  EXPECT_FALSE(t->state(false) & Thread_migrate);
  EXPECT_TRUE(timeout.is_set());
  EXPECT_EQ(timeout.expiry(), 5000u);
  EXPECT_EQ(rq(0).head(7), t->sched());
  EXPECT_EQ(Sim::switches, (std::vector<Switch>{{k0, t}}));
  // The timeout lives on this stack: the fixture's tear-down must not see it.
  timeout.reset();
  t->set_timeout(nullptr);
}

// A move posted while a killed thread works through its kill (in the
// cleanup's grace period, say) would carry it off its CPU half-way, to a
// CPU that never runs it: it would never finish and its block would stay.
TEST_F(Thread_test, MigrationOfAKilledThreadIsDropped)
{
  struct Case
  {
    char const *name;
    unsigned poster;
    unsigned target;
  } const cases[] = {
    {"posted on its CPU, to another", 1, 0},
    {"posted on its CPU, to none", 1, Cpu_number::nil()},
    {"posted elsewhere, to none", 0, Cpu_number::nil()},
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.name);
      Sim::run(k1);
      Thread *v = started(1, 3, Thread_rcv_wait);
      EXPECT_TRUE(v->kill());

      Sim::run(c.poster == 1 ? k1 : k0);
      Sched_params p{{0, 0}, 9, 1000, 0, 0};
      Migration_request r{c.target, &p};
      Mword const ticket = v->post_migration(&r);
      if (c.poster != 1)
        {
          // Carried out, or not, on its home CPU.
          EXPECT_EQ(Sim::ipis, ipis({1}));
          Sim::run(k1);
          Thread::handle_remote_rq_ipi(nullptr, 0);
        }
      EXPECT_TRUE(v->migration_done(ticket));
      EXPECT_EQ(v->home_cpu(), 1u);
      EXPECT_FALSE(v->state(false) & Thread_migrate);
      EXPECT_EQ(v->sched()->prio(), 3u);
      EXPECT_EQ(rq(1).head(3), v->sched());
      EXPECT_FALSE(v->in_pending_ready());

      rq(1).dequeue(v->sched());
      Sim::run(k0);
      Sim::ipis.clear();
      Sim::switches.clear();
    }
}

// A move of a thread homed on no running CPU is carried out by the CPU
// that posts it. A kill on another CPU may take the thread over between
// the move's start and its lock: the thread then stays with the kill, in
// the killer's ready queue, and no CPU touches another's ready queue.
struct Move_watched : Thread
{
  using Thread::Thread;
  static inline void (*before_move)() = nullptr;
  bool handle_migration() override
  {
    if (before_move)
      before_move();
    return Thread::handle_migration();
  }
};

TEST_F(Thread_test, AMoveOfAParkedThreadYieldsToAKillThatTookItOver)
{
  void *b = Thread::alloc_block(&quota);
  ASSERT_TRUE(b);
  Thread *v = new (b) Move_watched(&quota);
  threads.push_back(v);
  v->own_sched()->set_prio(3);
  v->state_change(~Mword(Thread_dead), Thread_ready, false);
  rq(Cpu_number::nil()).ready_enqueue(v->sched());

  // CPU 1 kills while CPU 0, about to move the thread, waits for its lock.
  static Thread *killed;
  static Context *killer, *mover;
  killed = v;
  killer = k1;
  mover = k0;
  Move_watched::before_move = [] {
    Move_watched::before_move = nullptr;
    Context::pending_ready_queue(Cpu_number::nil())->lock();
    Proc::on_wait = [] {
      Proc::on_wait = nullptr;
      Context::pending_ready_queue(Cpu_number::nil())->unlock();
      Sim::run(killer);
      EXPECT_TRUE(killed->kill());
      Sim::run(mover);
    };
  };
  Sim::run(k0);
  Sched_params p{{0, 0}, 9, 1000, 0, 0};
  Migration_request r{0, &p};
  Mword const ticket = v->post_migration(&r);
  Proc::on_wait = nullptr;
  Move_watched::before_move = nullptr;

  EXPECT_TRUE(v->migration_done(ticket));
  EXPECT_EQ(v->home_cpu(), 1u);
  EXPECT_EQ(v->regs()->pc, reinterpret_cast<Mword>(&thread_kill_trampoline));
  EXPECT_EQ(v->sched()->prio(), 3u);
  EXPECT_EQ(rq(1).head(3), v->sched());
  EXPECT_EQ(rq(0).head(3), nullptr);
  EXPECT_EQ(rq(0).head(9), nullptr);
  EXPECT_FALSE(v->in_pending_ready());
}

// A thread moved to no running CPU with requests still queued has them
// run by the CPU that moved it, under the lock of that home's pending-
// ready queue, which a kill taking the thread over takes too (two CPUs
// ran one thread's requests at once). The answers go out after it: a
// requester homed there as well needs that lock.
TEST_F(Thread_test, RequestsOfAThreadMovedToNoCpuRunUnderItsHomesLock)
{
  static Queue *parked;
  static bool held;
  static unsigned runs;
  parked = Context::pending_ready_queue(Cpu_number::nil());
  held = false;
  runs = 0;
  Thread *v = started(1, 3, Thread_rcv_wait);
  Thread *r = make_thread();
  r->own_sched()->set_prio(2);
  r->state_change(~Mword(Thread_dead), Thread_drq_wait, false);
  r->own_drq()->set([](Drq *, Context *, void *) -> Mword {
    ++runs;
    held = parked->test();
    return 0;
  }, nullptr);
  // Sent while v was at home on CPU 1, and left there as it moved on.
  v->drq_q()->lock();
  v->drq_q()->enqueue(r->own_drq());
  v->drq_q()->unlock();

  Proc::on_wait = [] { throw std::runtime_error("waits for a lock held by its own CPU"); };
  Sim::run(k1);
  Sched_params p{{0, 0}, 3, 1000, 0, 0};
  Migration_request m{Cpu_number::nil(), &p};
  Mword const ticket = v->post_migration(&m);
  Proc::on_wait = nullptr;

  EXPECT_TRUE(v->migration_done(ticket));
  EXPECT_EQ(v->home_cpu(), Cpu_number::nil());
  EXPECT_EQ(runs, 1u);
  EXPECT_TRUE(held);
  EXPECT_FALSE(v->drq_pending());
  EXPECT_FALSE(parked->test());
  // The answer reached the requester, homed on no running CPU as well.
  EXPECT_FALSE(r->state(false) & Thread_drq_wait);
  EXPECT_EQ(rq(Cpu_number::nil()).head(2), r->sched());
  Sim::run(k0);
}

// The ready queue of no CPU holds every parked thread; the CPUs that take
// one in or out hold that home's pending-ready lock. New parameters for a
// parked thread (a move from no CPU to no CPU) and the freeing of a dead
// one homed there change that queue only under the lock too.
TEST_F(Thread_test, AParkedThreadsReadyQueueChangesOnlyUnderItsHomesLock)
{
  static Queue *parked;
  static Thread *v;
  static bool waited;
  parked = Context::pending_ready_queue(Cpu_number::nil());
  waited = false;

  // New parameters, carried out by the poster.
  void *b = Thread::alloc_block(&quota);
  ASSERT_TRUE(b);
  v = new (b) Move_watched(&quota);
  threads.push_back(v);
  v->own_sched()->set_prio(3);
  v->state_change(~Mword(Thread_dead), Thread_ready, false);
  rq(Cpu_number::nil()).ready_enqueue(v->sched());
  Move_watched::before_move = [] {
    Move_watched::before_move = nullptr;
    parked->lock();                   // another CPU takes a parked thread out
    Proc::on_wait = [] {
      Proc::on_wait = nullptr;
      waited = true;
      EXPECT_EQ(rq(Cpu_number::nil()).head(3), v->sched());
      parked->unlock();
    };
  };
  Sim::run(k0);
  Sched_params p{{0, 0}, 9, 1000, 0, 0};
  Migration_request r{Cpu_number::nil(), &p};
  Mword const ticket = v->post_migration(&r);
  Move_watched::before_move = nullptr;
  Proc::on_wait = nullptr;
  if (parked->test())
    parked->unlock();
  EXPECT_TRUE(waited);
  EXPECT_TRUE(v->migration_done(ticket));
  EXPECT_EQ(rq(Cpu_number::nil()).head(9), v->sched());
  EXPECT_EQ(rq(Cpu_number::nil()).head(3), nullptr);

  // The last reference of a dead thread homed there.
  rq(Cpu_number::nil()).dequeue(v->sched());
  Thread *d = make_thread();
  v = d;
  waited = false;
  d->state_add(Thread_drq_ready, false);
  rq(Cpu_number::nil()).ready_enqueue(d->sched());
  d->state_del(Thread_drq_ready, false);
  Mword const used = quota.used();
  parked->lock();
  Proc::on_wait = [] {
    Proc::on_wait = nullptr;
    waited = true;
    EXPECT_TRUE(v->in_ready_list());
    parked->unlock();
  };
  forget(d);
  EXPECT_FALSE(d->release_ref());
  Proc::on_wait = nullptr;
  if (parked->test())
    parked->unlock();
  EXPECT_TRUE(waited);
  EXPECT_EQ(rq(Cpu_number::nil()).head(1), nullptr);
  EXPECT_EQ(quota.used(), used - Config::Thread_block_size);
}

TEST_F(Thread_test, MigrationToItsOwnCpuOnlyChangesParameters)
{
  for (bool run : {true, false})
    {
      SCOPED_TRACE(run ? "running" : "ready");
      fake_kip()->set_clock_us(0);
      Thread *t = started(0, 2);
      if (run)
        running(t);
      fake_kip()->set_clock_us(3000);

      Sched_params p{{0, 0}, 4, 6000, 0, 0};
      Migration_request r{0, &p};
      Mword const ticket = t->post_migration(&r);
      EXPECT_TRUE(t->migration_done(ticket));
      EXPECT_EQ(t->home_cpu(), 0u);
      EXPECT_EQ(t->sched()->prio(), 4u);
      EXPECT_EQ(t->sched()->quantum(), 6000u);
      EXPECT_EQ(rq(0).head(4), t->sched());
      EXPECT_FALSE(t->state(false) & Thread_migrate);
      EXPECT_TRUE(Sim::ipis.empty());
      if (run)
        {
          // A fresh timeslice from now.
          EXPECT_EQ(rq(0).current_sched(), t->sched());
          EXPECT_EQ(timeslice_timeout.cpu(0)->expiry(), 9000u);
          EXPECT_TRUE(Sim::switches.empty());
        }
      else
        {
          EXPECT_EQ(t->sched()->left(), 6000u);
          EXPECT_EQ(Sim::switches, (std::vector<Switch>{{k0, t}}));
        }

      rq(0).dequeue(t->sched());
      Sim::run(k0);
      rq(0).set_current_sched(k0->sched());
      Sim::switches.clear();
    }
}

TEST_F(Thread_test, TheCurrentThreadIsMovedByTheKernelContextWithItsFpuSaved)
{
  Thread *t = started(0, 3);
  running(t);
  ASSERT_TRUE(Fpu::fpu.cpu(0).switchin(t, t->fpu_state(), &quota, true));
  Fpu_regs::fake.d[0] = 0x1234;
  Sim::on_switch = [&](Context *from, Context *to) {
    if (from == t && to == k0)
      k0->handle_drq_queue();
  };

  Sched_params p{{0, 0}, 3, 10000, 0, 0};
  Migration_request r{1, &p};
  Mword const ticket = t->post_migration(&r);

  EXPECT_EQ(Sim::switches, (std::vector<Switch>{{t, k0}}));
  EXPECT_TRUE(t->migration_done(ticket));
  EXPECT_EQ(t->home_cpu(), 1u);
  EXPECT_TRUE(t->in_pending_ready());
  EXPECT_FALSE(t->in_ready_list());
  EXPECT_EQ(Sim::ipis, ipis({1}));
  EXPECT_EQ(Fpu::fpu.cpu(0).owner(), nullptr);
  EXPECT_FALSE(t->state(false) & Thread_fpu_owner);
  EXPECT_EQ((*t->fpu_state())->d[0], 0x1234u);
  EXPECT_FALSE(Fpu::is_enabled());
  Sim::run(k0);
}

TEST_F(Thread_test, ReferenceCountRoad)
{
  Mword const used = quota.used();
  Thread *t = make_thread();
  ASSERT_TRUE(Fpu::fpu.cpu(0).switchin(t, t->fpu_state(), &quota, true));
  Fpu::fpu.cpu(0).release(t, false);
  EXPECT_EQ(t->ref_cnt(), 1u);

  t->inc_ref();
  EXPECT_FALSE(t->put_and_reap());
  EXPECT_EQ(t->ref_cnt(), 1u);
  // The last one: handed to the deletion road with the count back at 1.
  EXPECT_TRUE(t->put_and_reap());
  EXPECT_EQ(t->ref_cnt(), 1u);

  // The road kills it (a reference of its own) and releases the object's.
  t->inc_ref();
  Mword const answer = Drq::Need_resched | Drq::No_answer;
  EXPECT_EQ(Thread::delete_dead(nullptr, k0, t), answer);
  EXPECT_EQ(t->ref_cnt(), 1u);
  EXPECT_EQ(Thread::delete_dead(nullptr, k0, t), answer);
  forget(t);
  // The block and the FPU area are paid back.
  EXPECT_EQ(quota.used(), used);
}

TEST_F(Thread_test, SmashedStackCanaryIsCaught)
{
  Thread *prev = make_thread(), *next = make_thread();
  next->set_cpu(0);
  Sim::run(next);
  EXPECT_NO_THROW(Thread::check_stack(prev));
  EXPECT_NO_THROW(switch_address_space(next, prev));

  // A stack that grew into the record.
  std::memset(reinterpret_cast<void *>(prev->stack_limit() - 8), 0x5a, 8);
  EXPECT_FALSE(prev->stack_canary_intact());
  EXPECT_THROW(Thread::check_stack(prev), Kernel_stop);
  EXPECT_THROW(switch_address_space(next, prev), Kernel_stop);
  *reinterpret_cast<Mword *>(prev->stack_limit() - 4) = Thread::Stack_canary;
  Sim::run(k0);
}

TEST_F(Thread_test, SwitchLoadsTheNextThreadsSpace)
{
  Thread *prev = make_thread(), *next = make_thread();
  auto *task = new Test_space;
  ASSERT_TRUE(next->bind(task, 0x1000, 0xf1000));
  next->set_cpu(0);
  kernel_space.make_current(0);
  Sim::run(next);
  switch_address_space(next, prev);
  EXPECT_EQ(Mem_space::current_mem_space(0), task);

  // A vCPU in user mode runs in its user task's space.
  auto *guest = new Test_space;
  guest->inc_ref();
  next->set_vcpu_user_space(guest, true);
  EXPECT_EQ(Thread::space_of(next), guest);
  switch_address_space(next, prev);
  EXPECT_EQ(Mem_space::current_mem_space(0), guest);
  // The reference handed over replaces the one held.
  Mword const refs = guest->ref_cnt();
  guest->inc_ref();
  next->set_vcpu_user_space(guest, false);
  EXPECT_EQ(Thread::space_of(next), task);
  EXPECT_EQ(guest->ref_cnt(), refs);

  kernel_space.make_current(0);
  Sim::run(k0);
  next->state_change(0, Thread_dead, false);
  next->release_space();
  delete guest;
}

TEST_F(Thread_test, DeletionIrqIsTakenOnceAndMovesBetweenThreads)
{
  Recording_chip chip(64, 32);
  Recording_line line, other;
  ASSERT_TRUE(chip.attach(&line, 40, false));
  Thread *t = make_thread(), *u = make_thread();

  EXPECT_TRUE(t->register_delete_irq(&line));
  EXPECT_EQ(t->delete_irq(), &line);
  EXPECT_STREQ(line.chip()->chip_name(), "Thread delete");
  EXPECT_EQ(line.pin(), reinterpret_cast<Mword>(t));
  EXPECT_EQ(chip.irq(40), nullptr);
  EXPECT_EQ(chip.ops, (std::vector<std::string>{"mask 40"}));
  EXPECT_EQ(line.edge_choices, (std::vector<bool>{true}));

  EXPECT_FALSE(t->register_delete_irq(&other));
  EXPECT_EQ(other.chip(), &Soft_irq_chip::detached);

  // Taken by another thread, the first one loses it.
  EXPECT_TRUE(u->register_delete_irq(&line));
  EXPECT_EQ(t->delete_irq(), nullptr);
  EXPECT_EQ(u->delete_irq(), &line);
  EXPECT_EQ(line.pin(), reinterpret_cast<Mword>(u));
}

TEST_F(Thread_test, GlobalRequestIpiRunsTheCpuCalls)
{
  unsigned ran_on = ~0U;
  Cpu_call call([](void *arg, unsigned const *cpu) {
    *static_cast<unsigned *>(arg) = *cpu;
    return false;
  }, &ran_on);
  call.post(1);
  Sim::run(k1);
  Thread::handle_glbl_remote_rq_ipi(nullptr, 0);
  EXPECT_EQ(ran_on, 1u);
  EXPECT_TRUE(call.done());
  EXPECT_EQ(Ipi::counters.cpu(1).received, 1u);
  Sim::run(k0);
}

TEST_F(Thread_test, FirstRunSetsTheStartRegisters)
{
  struct Case { char const *name; bool identity; bool exc_cont; } const cases[] = {
    {"ordinary task", false, false},
    {"root pager, continuation pending", true, true},
  };
  Address const kip = reinterpret_cast<Address>(Kip::k());
  *reinterpret_cast<Mword *>(kip + Zv::Kip::Thread_r1_word) = 0x5150;
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.name);
      Thread *t = make_thread();
      auto *task = new Test_space(c.identity);
      ASSERT_TRUE(t->bind(task, 0x1000, 0xf1000));
      t->set_home_cpu(0);
      t->set_cpu(0);
      ASSERT_TRUE(t->revive());
      Kernel_entry_frame *f = t->regs();
      for (Mword &r : f->r)
        r = 0xaa;
      if (c.exc_cont)
        t->exc_cont() = Thread::Exc_cont{0x2000, 0x1f};

      Sim::run(t);
      EXPECT_EQ(t->prepare_user_start(), f);
      EXPECT_EQ(f->r[0], c.identity ? Pmem_window::virt_to_phys(kip) : 0u);
      EXPECT_EQ(f->r[1], 0x5150u);
      for (unsigned i = 2; i < 13; ++i)
        EXPECT_EQ(f->r[i], 0u);
      // The user's psr masks its virtual interrupts.
      EXPECT_EQ(f->psr, c.exc_cont ? 0x1fu : 0xdfu);
      EXPECT_EQ(t->exc_cont().psr, c.exc_cont ? 0xdfu : 0u);

      Sim::run(k0);
      t->state_change(0, Thread_dead, false);
      t->release_space();
    }
}

// Revived by exchange registers without a bind, a thread still belongs
// to the kernel task: it has no user space and no UTCB, and must never
// run in user mode on the kernel's own table.
TEST_F(Thread_test, FirstRunWithoutATaskKillsTheThread)
{
  Thread *t = revived_without_task();

  Sim::run(t);
  testing::internal::CaptureStdout();
  Kernel_entry_frame *f = t->prepare_user_start();
  std::string const out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, testing::HasSubstr("Warning: CPU0: thread "));
  EXPECT_THAT(out, testing::HasSubstr(" started without a task\n"));
  EXPECT_TRUE(t->is_killed());
  EXPECT_EQ(f->pc, reinterpret_cast<Mword>(&thread_kill_trampoline));
  EXPECT_EQ(f->psr & 0x1f, 0x1au);                 // HYP mode: into its kill entry
  Sim::run(k0);
}

// The same while a kill from another CPU is under way, its request not
// here yet: the thread is killed already, so its own kill changes
// nothing, and yet it must not enter user mode meanwhile.
TEST_F(Thread_test, FirstRunWithoutATaskDiesWhileAKillFromElsewhereIsOnItsWay)
{
  Thread *t = revived_without_task();
  Mword const refs = t->ref_cnt();
  Thread *killer = started(1, 2);
  Sim::run(killer);

  Kernel_entry_frame *f = nullptr;
  Mword pc = 0, psr = 0;                           // where the first run leads
  Sim::on_switch = [&](Context *from, Context *to) {
    if (from != killer || f)
      {
        to->handle_drq_queue();
        return;
      }
    // The kill's request still travels: t starts first.
    Queue *q = t->drq_q();
    q->lock();
    Queue_item *rq_item = q->first();
    q->dequeue(rq_item);
    q->unlock();
    Sim::run(t);
    testing::internal::CaptureStdout();
    f = t->prepare_user_start();
    testing::internal::GetCapturedStdout();
    pc = f->pc;
    psr = f->psr;
    Sim::run(k0);
    q->lock();
    q->enqueue(rq_item);
    q->unlock();
    Thread::handle_remote_rq_ipi(nullptr, 0);
    Sim::run(k1);
    Thread::handle_remote_rq_ipi(nullptr, 0);
  };
  EXPECT_TRUE(t->kill());
  ASSERT_TRUE(f);
  EXPECT_EQ(pc, reinterpret_cast<Mword>(&thread_kill_trampoline));
  EXPECT_EQ(psr & 0x1f, 0x1au);
  EXPECT_EQ(f->pc, pc);
  EXPECT_EQ(t->ref_cnt(), refs + 1);               // killed once
  EXPECT_FALSE(killer->state(false) & Thread_drq_wait);
}

TEST_F(Thread_test, DebuggerStacksOfRealCpusOnly)
{
  Thread::nested_trap_depth(1) = 3;
  Thread::init_debugger_stack(1);
  Address const top = Thread::debugger_stack(1);
  ASSERT_NE(top, 0u);
  EXPECT_EQ(top % Config::Thread_block_size, 0u);
  EXPECT_EQ(Thread::nested_trap_depth(1), 0u);
  Kmem_alloc::allocator()->free(Config::Thread_block_size,
                                reinterpret_cast<void *>(top - Config::Thread_block_size));

  Thread::init_debugger_stack(Cpu_number::nil());
  EXPECT_EQ(Thread::debugger_stack(Cpu_number::nil()), 0u);
}

}
