// Unit tests: threads of two tasks on one simulated CPU, each with a UTCB
// of the test, for driving the IPC core. A thread that blocks switches to
// the next ready context; the test's switch hook then plays that context
// (the partner of the rendezvous) and makes the blocked thread ready
// again, as the board would when the partner ran.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include <zv/msg_tag.h>
#include <zv/utcb.h>

#include "fpu.h"
#include "fpu_regs.h"
#include "ready_queue.h"
#include "task.h"
#include "task_env.h"
#include "thread.h"

namespace Ipc_env {

struct Test : Task_env::Test
{
  Task_env::Quota quota{8 << 20};
  Task *kernel_task = nullptr, *ta = nullptr, *tb = nullptr;
  std::vector<Thread *> threads;
  alignas(512) Zv::Utcb utcbs[8] = {};
  unsigned next_utcb = 0;

  void SetUp() override
  {
    Task_env::Test::SetUp();
    Fpu_regs::fake = Fpu_regs::Fake{};
    testing::internal::CaptureStdout();
    Fpu::init(0, false);
    testing::internal::GetCapturedStdout();
    kernel_task = new_task(&quota);
    Thread::set_kernel_space(kernel_task);
    ta = new_task(&quota);
    tb = new_task(&quota);
  }

  void TearDown() override
  {
    Sim::on_switch = nullptr;
    for (Thread *t : threads)
      {
        rq().dequeue(t->sched());
        if (Timeout *to = t->timeout())
          to->reset();
        Thread::destroy(t);
      }
    Thread::set_kernel_space(nullptr);
    Task_env::Test::TearDown();
  }

  static Ready_queue &rq() { return Sched_context::rq.cpu(0); }

  // A ready thread of task t on CPU 0 with a UTCB of its own.
  Thread *thread(Task *t, unsigned prio = 2)
  {
    void *b = Thread::alloc_block(&quota);
    EXPECT_TRUE(b);
    Thread *th = new (b) Thread(&quota);
    threads.push_back(th);
    Zv::Utcb *u = &utcbs[next_utcb++];
    EXPECT_TRUE(th->bind(t, 0x10000 + 0x200 * next_utcb, reinterpret_cast<Address>(u)));
    th->set_home_cpu(0);
    th->set_cpu(0);
    th->own_sched()->set_prio(prio);
    th->state_change(0, Thread_ready, false);
    rq().ready_enqueue(th->sched());
    return th;
  }

  // t is the running thread.
  static void run(Thread *t)
  {
    Sim::run(t);
    rq().ready_enqueue(t->sched());
    rq().set_current_sched(t->sched());
  }

  static Kernel_entry_frame *frame(Thread *t, Zv::Msg_tag tag, Mword timeouts = 0, Mword label = 0)
  {
    Kernel_entry_frame *f = t->regs();
    f->r[0] = tag.raw();
    f->r[3] = timeouts;
    f->r[4] = label;
    return f;
  }

  // Runs f as the context that the blocked thread switches to first;
  // nested switches (the partner waking the thread) are left alone.
  static void on_first_switch_to(Context *to, std::function<void()> f)
  {
    auto done = std::make_shared<bool>(false);
    Sim::on_switch = [to, f, done](Context *, Context *t) {
      if (t == to && !*done)
        {
          *done = true;
          f();
        }
    };
  }
};

}
