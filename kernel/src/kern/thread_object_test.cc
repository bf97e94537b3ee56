#include "thread.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <zv/cap_selector.h>
#include <zv/fpage.h>
#include <zv/ipc_error.h>
#include <zv/msg_tag.h>

#include "kip.h"
#include "kobject_dbg.h"
#include "ready_queue.h"
#include "task_env.h"
#include "thread_object_fake.h"

namespace {

using Zv::Msg_tag;

enum : Mword
{
  Utcb_area = 0x10000,                 // the tasks' kernel-user memory
  Caller_utcb = Utcb_area,
  Target_utcb = Utcb_area + 0x200,
  Task_slot = 10,                      // the target task, every right
  Weak_task_slot = 11,                 // the target task without S
  Thread_slot = 12,                    // the thread itself
  Mem_slot = 13,                       // empty
};

Msg_tag request(unsigned words, unsigned items = 0)
{ return Msg_tag(Thread::Protocol, words, items, 0); }

// A caller thread of its own task runs on CPU 0 and invokes a new thread
// through the thread's invoke, as the system-call entry does.
struct Thread_object_test : Task_env::Test
{
  Task_env::Quota quota{1 << 22};
  Task *caller_task = nullptr, *task = nullptr;
  Thread *caller = nullptr, *thread = nullptr;
  Zv::Utcb *utcb = nullptr;              // the caller's
  Kernel_entry_frame frame{};

  void SetUp() override
  {
    Task_env::Test::SetUp();
    Thread::set_kernel_space(nullptr);
    Thread_object_fake::tpidruro = 0;
    Thread_object_fake::tpidruro_writes = 0;
    Mword const area = Zv_fpage::mem(Utcb_area, 12).raw();
    caller_task = new_task(&quota, area);
    task = new_task(&quota, area);

    caller = Thread::create_thread(&quota);
    ASSERT_TRUE(caller);
    Ku_mem_region const *r = caller_task->find_ku_mem(Caller_utcb, sizeof(Zv::Utcb));
    ASSERT_TRUE(r);
    ASSERT_TRUE(caller->bind(caller_task, Caller_utcb, r->kernel_addr(Caller_utcb)));
    caller->set_home_cpu(0);
    caller->set_cpu(0);
    caller->state_change(0, Thread_ready, false);
    Sim::run(caller);
    utcb = reinterpret_cast<Zv::Utcb *>(caller->utcb_kernel());

    thread = Thread::create_thread(&quota);
    ASSERT_TRUE(thread);
    ASSERT_TRUE(give(task, caller_task, Task_slot));
    ASSERT_TRUE(give(thread, caller_task, Thread_slot));
    reaping([&](Reap_list *reap) {
      return obj_map(caller_task->obj_space(), Task_slot, 1, caller_task->obj_space(),
                               Weak_task_slot, reap, false, 0xff & ~ZV_CAP_FPAGE_S);
    });
    ASSERT_EQ(cap(caller_task, Weak_task_slot).rights, Mword(ZV_CAP_FPAGE_W));
  }

  // The caller's capability of the thread goes, down the deletion road.
  void drop_thread_capability()
  {
    reaping([&](Reap_list *reap) {
      Map_util::fpage_unmap(caller_task, Zv_fpage::obj(Thread_slot, 0, ZV_CAP_FPAGE_RWSD),
                            Map_util::Unmap_all, reap);
      return 0;
    });
  }

  void TearDown() override
  {
    Sim::run(Context::kernel_context(0));
    if (thread)
      {
        // Started or not, it goes as a dead thread.
        for (unsigned cpu : {0U, Cpu_number::nil()})
          Sched_context::rq.cpu(cpu).dequeue(thread->sched());
        thread->state_change(0, Thread_dead, false);
      }
    // The last capabilities go: the thread takes the deletion road.
    task->inc_ref();
    reaping([&](Reap_list *reap) {
      Map_util::fpage_unmap(caller_task, Zv_fpage(Map_util::Whole_space_all_rights),
                            Map_util::Unmap_all, reap);
      return 0;
    });
    caller->state_change(0, Thread_dead, false);
    caller->release_space();
    Thread::destroy(caller);
    put(task);
    put(caller_task);
    Task_env::Test::TearDown();
  }

  // Invokes t with the caller's frame: the tag register afterwards.
  Mword invoke(Thread *t, Msg_tag tag, Mword rights = ZV_CAP_FPAGE_RWS & 3,
               Mword flags = ZV_SYSF_CALL)
  {
    frame.r[0] = tag.raw();
    t->invoke(flags, rights, &frame, utcb);
    return frame.r[0];
  }

  Msg_tag call(Msg_tag tag, Mword rights = 3) { return Msg_tag(invoke(thread, tag, rights)); }

  // A control request in the caller's UTCB.
  Msg_tag control(Mword flags, Mword pager = 0, Mword handler = 0, Mword bind_slot = Task_slot,
                  Mword utcb_addr = Target_utcb, unsigned words = 6)
  {
    utcb->values[0] = Thread::Op_control | flags;
    utcb->values[1] = pager;
    utcb->values[2] = handler;
    utcb->values[3] = 0;
    utcb->values[4] = 0;
    utcb->values[5] = utcb_addr;
    utcb->values[words] = ZV_ITEM_MAP;
    utcb->values[words + 1] = Zv_fpage::obj(bind_slot, 0).raw();
    return call(request(words, (flags & Thread::Ctl_bind) ? 1 : 0));
  }

  Msg_tag ex_regs(Mword flags, Mword ip, Mword sp, unsigned words = 3)
  {
    utcb->values[0] = Thread::Op_ex_regs | flags;
    utcb->values[1] = ip;
    utcb->values[2] = sp;
    return call(request(words));
  }
};

// ------------------------------------------------------------------ errors

struct Error_case
{
  char const *name;
  std::function<void(Thread_object_test &)> setup;  // writes the message
  Msg_tag tag;
  Mword rights;
  Mword result;                        // the tag register afterwards
  Mword error_word;                    // the UTCB error word, ~0: untouched
};

Mword label(long l) { return Msg_tag(l, 0, 0, 0).raw(); }

void op(Thread_object_test &t, Mword op, std::initializer_list<Mword> words = {})
{
  t.utcb->values[0] = op;
  unsigned i = 1;
  for (Mword w : words)
    t.utcb->values[i++] = w;
}

// An item right after w words.
void item(Thread_object_test &t, unsigned w, Mword word, Zv_fpage fp)
{
  t.utcb->values[w] = word;
  t.utcb->values[w + 1] = fp.raw();
}

Mword const none = ~0UL;

Error_case const error_cases[] = {
  {"no_words", [](auto &) {}, request(0), 3, label(-1001), none},
  {"op_8", [](auto &t) { op(t, 8); }, request(1), 3, label(-38), none},
  {"op_15", [](auto &t) { op(t, 15); }, request(1), 3, label(-38), none},
  {"op_17", [](auto &t) { op(t, 17); }, request(1), 3, label(-38), none},
  {"control_without_s", [](auto &t) { op(t, 0); }, request(6), 1, label(-1), none},
  {"control_5_words", [](auto &t) { op(t, 0); }, request(5), 3, label(-22), none},
  {"ex_regs_without_s", [](auto &t) { op(t, 1, {none, none}); }, request(3), 1, label(-1), none},
  {"ex_regs_2_words", [](auto &t) { op(t, 1); }, request(2), 3, label(-22), none},
  {"ex_regs_4_words", [](auto &t) { op(t, 1); }, request(4), 3, label(-22), none},
  {"switch_without_s", [](auto &t) { op(t, 2); }, request(1), 0, label(-1), none},
  {"stats_without_s", [](auto &t) { op(t, 3); }, request(1), 1, label(-1), none},
  {"vcpu_resume", [](auto &t) { op(t, 4); }, request(1), 3, label(-22), none},
  {"del_irq_without_s", [](auto &t) { op(t, 5); }, request(1), 1, label(-1), none},
  {"del_irq_no_item", [](auto &t) { op(t, 5); }, request(1), 3, label(-22), none},
  {"del_irq_item_past_mr62",
   [](auto &t) { op(t, 5); }, Msg_tag(Thread::Protocol, 62, 1, 0), 3, label(-22), none},
  {"del_irq_empty_item_word",
   [](auto &t) { op(t, 5); item(t, 1, 0, Zv_fpage::obj(Thread_slot, 0)); },
   request(1, 1), 3, Msg_tag::Error, Zv::Ipc_error::Snd_overflow},
  {"del_irq_memory_item",
   [](auto &t) { op(t, 5); item(t, 1, ZV_ITEM_MAP, Zv_fpage::mem(0x1000, 12)); },
   request(1, 1), 3, Msg_tag::Error, Zv::Ipc_error::Snd_overflow},
  {"del_irq_not_an_irq",
   [](auto &t) { op(t, 5); item(t, 1, ZV_ITEM_MAP, Zv_fpage::obj(Thread_slot, 0)); },
   request(1, 1), 3, label(-22), none},
  {"modify_senders_without_s", [](auto &t) { op(t, 6); }, request(5), 1, label(-1), none},
  {"vcpu_control_1_word", [](auto &t) { op(t, 7); }, request(1), 3, label(-22), none},
  {"vcpu_control_no_area", [](auto &t) { op(t, 7, {0}); }, request(2), 3, label(-22), none},
  {"vcpu_control_unbound", [](auto &t) { op(t, 7, {Target_utcb}); }, request(2), 3, label(-22),
   none},
  {"user_reg_without_s", [](auto &t) { op(t, 16, {1}); }, request(2), 1, label(-1), none},
  {"user_reg_1_word", [](auto &t) { op(t, 16); }, request(1), 3, label(-22), none},
  {"bind_no_item",
   [](auto &t) { op(t, Thread::Ctl_bind, {0, 0, 0, 0, Target_utcb}); }, request(6), 3,
   label(-22), none},
  {"bind_memory_item",
   [](auto &t) {
     op(t, Thread::Ctl_bind, {0, 0, 0, 0, Target_utcb});
     item(t, 6, ZV_ITEM_MAP, Zv_fpage::mem(0x1000, 12));
   },
   request(6, 1), 3, Msg_tag::Error, Zv::Ipc_error::Snd_overflow},
  {"bind_empty_slot",
   [](auto &t) {
     op(t, Thread::Ctl_bind, {0, 0, 0, 0, Target_utcb});
     item(t, 6, ZV_ITEM_MAP, Zv_fpage::obj(Mem_slot, 0));
   },
   request(6, 1), 3, label(-22), none},
  {"bind_not_a_task",
   [](auto &t) {
     op(t, Thread::Ctl_bind, {0, 0, 0, 0, Target_utcb});
     item(t, 6, ZV_ITEM_MAP, Zv_fpage::obj(Thread_slot, 0));
   },
   request(6, 1), 3, label(-22), none},
  {"bind_task_without_s",
   [](auto &t) {
     op(t, Thread::Ctl_bind, {0, 0, 0, 0, Target_utcb});
     item(t, 6, ZV_ITEM_MAP, Zv_fpage::obj(Weak_task_slot, 0));
   },
   request(6, 1), 3, label(-1), none},
  {"bind_utcb_outside_ku_mem",
   [](auto &t) {
     op(t, Thread::Ctl_bind, {0, 0, 0, 0, Utcb_area + 0x1000});
     item(t, 6, ZV_ITEM_MAP, Zv_fpage::obj(Task_slot, 0));
   },
   request(6, 1), 3, label(-22), none},
  {"bind_utcb_across_the_end",
   [](auto &t) {
     op(t, Thread::Ctl_bind, {0, 0, 0, 0, Utcb_area + 0x1000 - 0x100});
     item(t, 6, ZV_ITEM_MAP, Zv_fpage::obj(Task_slot, 0));
   },
   request(6, 1), 3, label(-22), none},
};

class Thread_protocol_errors : public Thread_object_test,
                               public testing::WithParamInterface<Error_case> {};

TEST_P(Thread_protocol_errors, AnswerTheLabelAndChangeNothing)
{
  Error_case const &c = GetParam();
  utcb->error = 0x5a5a;
  c.setup(*this);
  Mword const state = thread->state(false);
  EXPECT_EQ(invoke(thread, c.tag, c.rights), c.result);
  EXPECT_EQ(utcb->error, c.error_word == none ? 0x5a5a : c.error_word);
  EXPECT_EQ(thread->state(false), state);
  EXPECT_EQ(thread->space(), nullptr);
  EXPECT_EQ(thread->pager(), Mword(Thread::No_cap));
}

INSTANTIATE_TEST_SUITE_P(Table, Thread_protocol_errors, testing::ValuesIn(error_cases),
                         [](auto const &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- dispatch

TEST_F(Thread_object_test, ReplyGoesOnlyToACallerThatReceives)
{
  op(*this, Thread::Op_stats);
  // Send only: the tag register keeps the sent tag on success...
  EXPECT_EQ(invoke(thread, request(1), 3, ZV_SYSF_SEND), request(1).raw());
  // ...but gets the answer to a message without words.
  EXPECT_EQ(invoke(thread, request(0), 3, ZV_SYSF_SEND), label(-1001));
  // No operation bits at all: a request too.
  EXPECT_EQ(invoke(thread, request(0), 3, 0), label(-1001));
  // Results overwrite the message registers all the same.
  EXPECT_EQ(utcb->values[0], 0u);
  op(*this, Thread::Op_stats);
  EXPECT_EQ(invoke(thread, request(1), 3, ZV_SYSF_CALL), Msg_tag(0, 2, 0, 0).raw());
}

// Set-user-register tells whether a message was taken as a request.
TEST_F(Thread_object_test, OtherUsesOfTheCapabilityAreNoRequests)
{
  struct Case
  {
    Mword flags;
    long label;
  };
  Case const cases[] = {
    {ZV_SYSF_CALL, 0},
    {ZV_SYSF_SEND, 0x4000},
    {0, -11},
    {ZV_SYSF_SEND | ZV_SYSF_REPLY, Thread::Protocol},
    {ZV_SYSF_OPEN_WAIT, Thread::Protocol},
  };
  for (Case const &c : cases)
    {
      op(*this, Thread::Op_set_tpidruro, {0x77});
      invoke(thread, Msg_tag(c.label, 2, 0, 0), 3, c.flags);
      EXPECT_EQ(thread->tpidruro(), 0u) << c.flags << " " << c.label;
    }
}

// Neither phase, but operation bits: no object is reached.
TEST_F(Thread_object_test, NeitherSendNorReceiveIsNotExistent)
{
  utcb->error = 0;
  EXPECT_EQ(invoke(thread, request(2), 3, ZV_SYSF_OPEN_WAIT), Mword(Msg_tag::Error));
  EXPECT_EQ(utcb->error, Mword(Zv::Ipc_error::Snd_not_existent));
}

// ----------------------------------------------------------------- control

TEST_F(Thread_object_test, ControlBindsAndSetsPagerAndHandler)
{
  Msg_tag r = control(Thread::Ctl_bind | Thread::Ctl_set_pager | Thread::Ctl_set_exc_handler,
                      0x5000, 0x7000);
  EXPECT_EQ(r.raw(), Msg_tag(0, 3, 0, 0).raw());
  EXPECT_EQ(utcb->values[1], 0xfffff000u);
  EXPECT_EQ(utcb->values[2], 0xfffff000u);
  EXPECT_EQ(thread->space(), task);
  EXPECT_EQ(thread->utcb_user(), Target_utcb);
  EXPECT_EQ(thread->utcb_kernel(), task->find_ku_mem(Target_utcb, 512)->kernel_addr(Target_utcb));
  EXPECT_EQ(thread->tpidrurw(), Target_utcb);
  EXPECT_EQ(thread->pager(), 5u);
  EXPECT_EQ(thread->exc_handler(), 7u);

  // Neither flag: only the current slots come back.
  r = control(0);
  EXPECT_EQ(r.label(), 0);
  EXPECT_EQ(utcb->values[1], 0x5000u);
  EXPECT_EQ(utcb->values[2], 0x7000u);
  EXPECT_EQ(thread->pager(), 5u);

  // A failed bind changes nothing else.
  EXPECT_EQ(control(Thread::Ctl_bind | Thread::Ctl_set_pager, 0x9000).label(), -22);
  EXPECT_EQ(thread->pager(), 5u);
  EXPECT_EQ(thread->space(), task);
}

TEST_F(Thread_object_test, ControlSetsAndClearsTheAlienFlag)
{
  thread->state_add(Thread_dealien, false);
  utcb->values[0] = Thread::Ctl_alien;
  utcb->values[4] = Thread::Ctl_alien;
  EXPECT_EQ(call(request(6)).label(), 0);
  EXPECT_EQ(thread->state(false) & (Thread_alien | Thread_dealien), Mword(Thread_alien));

  // On the thread's own CPU the change is made at once.
  thread->set_home_cpu(0);
  utcb->values[4] = 0;
  EXPECT_EQ(call(request(6)).label(), 0);
  EXPECT_EQ(thread->state(false) & Thread_alien, 0u);
  thread->set_home_cpu(Cpu_number::nil());
}

// -------------------------------------------------------- exchange registers

TEST_F(Thread_object_test, ExRegsStartsADeadThread)
{
  EXPECT_TRUE(thread->state(false) & Thread_dead);
  Kernel_entry_frame *f = thread->regs();
  f->pc = 0x100;
  f->usp = 0x200;

  // -1 only reads, and revives.
  EXPECT_EQ(ex_regs(0, none, none).raw(), Msg_tag(0, 3, 0, 0).raw());
  EXPECT_EQ(utcb->values[0], 0u);
  EXPECT_EQ(utcb->values[1], 0x100u);
  EXPECT_EQ(utcb->values[2], 0x200u);
  EXPECT_EQ(thread->state(false) & (Thread_dead | Thread_ready), Mword(Thread_ready));

  EXPECT_EQ(ex_regs(0, 0x1234, 0x5678).label(), 0);
  EXPECT_EQ(f->pc, 0x1234u);
  EXPECT_EQ(f->usp, 0x5678u);
  EXPECT_EQ(utcb->values[1], 0x100u);
  EXPECT_EQ(utcb->values[2], 0x200u);
}

TEST_F(Thread_object_test, ExRegsCancelAndExceptionInProgress)
{
  thread->state_change(0, Thread_rcv_wait | Thread_exc_in_progress, false);
  Kernel_entry_frame *f = thread->regs();
  f->pc = 0x100;

  // Without "Cancel" a thread in exception handling keeps everything.
  EXPECT_EQ(ex_regs(0, 0x2000, 0x3000).label(), 0);
  EXPECT_EQ(utcb->values[1], 0x100u);
  EXPECT_EQ(f->pc, 0x100u);
  EXPECT_EQ(thread->state(false), Mword(Thread_rcv_wait | Thread_exc_in_progress));

  EXPECT_EQ(ex_regs(Thread::Exr_cancel, 0x2000, none).label(), 0);
  EXPECT_EQ(f->pc, 0x2000u);
  EXPECT_EQ(thread->state(false) & (Thread_cancel | Thread_ready),
            Mword(Thread_cancel | Thread_ready));
}

TEST_F(Thread_object_test, TriggerExceptionKeepsTheFirstContinuation)
{
  Kernel_entry_frame *f = thread->regs();
  f->pc = 0x100;
  f->psr = 0x1f | 0x20;                // System mode, Thumb

  EXPECT_EQ(ex_regs(Thread::Exr_trigger_exception, none, none).label(), 0);
  EXPECT_EQ(thread->exc_cont().ip, 0x100u);
  EXPECT_EQ(thread->exc_cont().psr, 0x3fu);
  EXPECT_EQ(f->pc, reinterpret_cast<Mword>(&thread_trigger_exception_trampoline));
  EXPECT_EQ(f->psr, 0xdau);

  // Again, with a new ip: it replaces only the continuation's ip.
  EXPECT_EQ(ex_regs(Thread::Exr_trigger_exception, 0x400, none).label(), 0);
  EXPECT_EQ(utcb->values[1], 0x100u);
  EXPECT_EQ(thread->exc_cont().ip, 0x400u);
  EXPECT_EQ(thread->exc_cont().psr, 0x3fu);
  EXPECT_EQ(f->pc, reinterpret_cast<Mword>(&thread_trigger_exception_trampoline));
}

// A killed thread's frame leads into its kill entry: ex_regs must not
// send it back to user mode or revive it.
TEST_F(Thread_object_test, ExRegsLeavesAKilledThreadAlone)
{
  EXPECT_TRUE(thread->kill());
  Kernel_entry_frame *f = thread->regs();
  Mword const pc = f->pc;
  for (Mword flags : {Mword(0), Mword(Thread::Exr_cancel), Mword(Thread::Exr_trigger_exception)})
    {
      EXPECT_EQ(ex_regs(flags, 0x1234, 0x5678).label(), 0);
      EXPECT_EQ(f->pc, pc);
      EXPECT_NE(f->usp, 0x5678u);
      EXPECT_TRUE(thread->state(false) & Thread_dead);
      EXPECT_EQ(thread->exc_cont().ip, Mword(Thread::No_ip));
    }
}

// ------------------------------------------------- switch, stats, register

TEST_F(Thread_object_test, SwitchToAThreadOfAnotherCpuDoesNothing)
{
  op(*this, Thread::Op_switch);
  EXPECT_EQ(call(request(1)).raw(), Msg_tag(0, 0, 0, 0).raw());
  EXPECT_EQ(invoke(caller, request(1), 7), Msg_tag(0, 0, 0, 0).raw());
}

TEST_F(Thread_object_test, StatsAnswersTheConsumedTime)
{
  thread->set_home_cpu(0);
  thread->consume_time(0x123456789abULL);
  op(*this, Thread::Op_stats);
  EXPECT_EQ(call(request(1)).raw(), Msg_tag(0, 2, 0, 0).raw());
  EXPECT_EQ(utcb->values[0], 0x456789abu);
  EXPECT_EQ(utcb->values[1], 0x123u);
  thread->set_home_cpu(Cpu_number::nil());
}

TEST_F(Thread_object_test, SetUserRegisterLoadsItOnlyForTheCaller)
{
  op(*this, Thread::Op_set_tpidruro, {0xabc});
  EXPECT_EQ(call(request(2)).label(), 0);
  EXPECT_EQ(thread->tpidruro(), 0xabcu);
  EXPECT_EQ(Thread_object_fake::tpidruro_writes, 0u);

  // The system-call page's routine: on the caller's own thread.
  op(*this, Thread::Op_set_tpidruro, {0xdef});
  EXPECT_EQ(Msg_tag(invoke(caller, request(2), 7)).label(), 0);
  EXPECT_EQ(caller->tpidruro(), 0xdefu);
  EXPECT_EQ(Thread_object_fake::tpidruro, 0xdefu);
  EXPECT_EQ(Thread_object_fake::tpidruro_writes, 1u);
}

TEST_F(Thread_object_test, ModifySendersWithoutRulesOrSendersIsDone)
{
  for (unsigned words : {1u, 4u, 5u, 9u})
    {
      op(*this, Thread::Op_modify_senders);
      EXPECT_EQ(call(request(words)).raw(), Msg_tag(0, 0, 0, 0).raw()) << words;
    }
}

// ------------------------------------------------------- creation, deletion

TEST_F(Thread_object_test, CreateChargesTheBlockAndFailsWithoutQuota)
{
  Task_env::Quota small(Config::Thread_block_size - 1);
  int err = 0;
  Zv::Utcb u{};
  EXPECT_EQ(Thread::create(&small, nullptr, Msg_tag(), &u, &err), nullptr);
  EXPECT_EQ(err, 12);
  EXPECT_EQ(small.used(), 0u);

  Task_env::Quota q(Config::Thread_block_size);
  Kobject *o = Thread::create(&q, nullptr, Msg_tag(), &u, &err);
  ASSERT_TRUE(o);
  EXPECT_EQ(q.used(), Mword(Config::Thread_block_size));
  Thread *t = static_cast<Thread *>(o);
  EXPECT_EQ(kobject_cast<Thread>(static_cast<Kobject_interface *>(o)), t);
  EXPECT_EQ(kobject_cast<Task>(static_cast<Kobject_interface *>(o)), nullptr);
  EXPECT_EQ(t->ref_cnt(), 1u);
  EXPECT_TRUE(t->state(false) & Thread_dead);

  // The reference road ends in the deleting destructor: the block goes.
  reaping([&](Reap_list *reap) {
    t->put_and_reap(reap);
    return 0;
  });
  EXPECT_EQ(q.used(), 0u);
}

TEST_F(Thread_object_test, LastCapabilityOfABoundDeadThreadFreesItAndDropsItsTask)
{
  ASSERT_EQ(control(Thread::Ctl_bind).label(), 0);
  Mword const refs = task->ref_cnt();
  Mword const used = quota.used();
  drop_thread_capability();
  thread = nullptr;
  EXPECT_EQ(task->ref_cnt(), refs - 1);
  EXPECT_EQ(quota.used(), used - Config::Thread_block_size);
}

// DRQs make a dead thread runnable on its CPU to work them off, and it
// stays in that CPU's ready queue until the scheduler meets it: its last
// capability must take it out before the block goes.
TEST_F(Thread_object_test, LastCapabilityOfADeadThreadTakesItOffItsReadyQueue)
{
  ASSERT_EQ(control(Thread::Ctl_bind).label(), 0);
  thread->set_home_cpu(0);
  thread->set_cpu(0);
  thread->state_add(Thread_drq_ready, false);
  Sched_context::rq.cpu(0).ready_enqueue(thread->sched());
  thread->state_del(Thread_drq_ready, false);
  ASSERT_TRUE(thread->in_ready_list());
  Mword const used = quota.used();
  drop_thread_capability();
  thread = nullptr;
  EXPECT_EQ(quota.used(), used - Config::Thread_block_size);
}

// A thread that was killed once (by itself, or by a fault without pager)
// is not taken over again by a second kill (its deletion's): homed on no
// CPU at the end of its cleanup, it stays so.
TEST_F(Thread_object_test, SecondKillLeavesTheCleanupAlone)
{
  EXPECT_TRUE(thread->kill());
  EXPECT_EQ(thread->home_cpu(), 0u);
  thread->set_home_cpu(Cpu_number::nil());
  EXPECT_TRUE(thread->kill());
  EXPECT_EQ(thread->home_cpu(), unsigned(Cpu_number::nil()));
  EXPECT_TRUE(thread->is_killed());
}

}

namespace {

// A live thread is killed when its last capability goes; the kill holds
// its own reference, so the block stays until the kill has run through.
TEST_F(Thread_object_test, LastCapabilityOfALiveThreadKillsIt)
{
  thread->set_home_cpu(0);
  thread->set_cpu(0);
  ASSERT_EQ(ex_regs(0, 0x1000, 0x2000).label(), 0);
  Mword const used = quota.used();
  drop_thread_capability();
  EXPECT_EQ(quota.used(), used);
  EXPECT_EQ(thread->ref_cnt(), 1u);
  EXPECT_TRUE(thread->is_killed());
  EXPECT_EQ(thread->state(false) & (Thread_cancel | Thread_suspended | Thread_ready),
            Mword(Thread_cancel | Thread_suspended | Thread_ready));
  EXPECT_EQ(thread->regs()->pc, reinterpret_cast<Mword>(&thread_kill_trampoline));
  EXPECT_TRUE(thread->in_ready_list());

  // What the kill's cleanup leaves: the kill reference goes last.
  Sched_context::rq.cpu(0).dequeue(thread->sched());
  thread->state_change(0, Thread_dead, false);
  thread->set_home_cpu(Cpu_number::nil());
  EXPECT_TRUE(thread->dec_ref());
  Thread::destroy(thread);
  thread = nullptr;
  EXPECT_EQ(quota.used(), used - Config::Thread_block_size);
}

}

namespace {

TEST_F(Thread_object_test, SwitchRunsAReadyThreadOrAnswersTheTimeLeft)
{
  Ready_queue &rq = Sched_context::rq.cpu(0);
  thread->set_home_cpu(0);
  thread->set_cpu(0);
  thread->state_change(0, Thread_ready, false);
  rq.ready_enqueue(thread->sched());
  rq.ready_enqueue(caller->sched());
  Sim::switches.clear();

  op(*this, Thread::Op_switch);
  EXPECT_EQ(call(request(1)).raw(), Msg_tag(0, 2, 0, 0).raw());
  EXPECT_EQ(utcb->values[0], 0u);
  EXPECT_EQ(utcb->values[1], 0u);
  ASSERT_FALSE(Sim::switches.empty());
  EXPECT_EQ(Sim::switches.front(), (Sim::Switch{caller, thread}));

  // Not ready: the rest of the caller's timeslice.
  Sim::run(caller);
  rq.dequeue(thread->sched());
  thread->state_change(0, Thread_rcv_wait, false);
  Timeout *slice = timeslice_timeout.cpu(0);
  Unsigned64 const now = Kip::k() ? Kip::k()->clock_us() : 0;
  bool const was_set = slice->is_set();
  Unsigned64 const old = slice->expiry();
  slice->reset();
  slice->set(now + 0x100000123ULL, 0);
  op(*this, Thread::Op_switch);
  EXPECT_EQ(call(request(1)).raw(), Msg_tag(0, 2, 0, 0).raw());
  slice->reset();
  if (was_set)
    slice->set(old, 0);
  EXPECT_EQ(utcb->values[0], 0x123u);
  EXPECT_EQ(utcb->values[1], 1u);
  Sim::run(caller);
  rq.dequeue(caller->sched());
}

}

namespace {

// Casts through any face of a thread find the thread itself; the record's
// base position is where the compiler put the Kobject part.
TEST_F(Thread_object_test, TypeRecordNamesTheWholeThread)
{
  Kobject *k = thread;
  Kobject_interface *face = k;
  Address const start = reinterpret_cast<Address>(thread);
  EXPECT_EQ(dyn_cast<Thread>(face), thread);
  EXPECT_EQ(reinterpret_cast<Address>(k) - start, Thread::Type_bases[0].pos);
  EXPECT_EQ(kobject_cast<Thread>(face), thread);
  EXPECT_EQ(dyn_cast<Kobject>(face), k);
  EXPECT_EQ(dyn_cast<Task>(face), nullptr);
  EXPECT_EQ(face->dyn_type().start, static_cast<void const *>(thread));

  long const id = k->dbg_id();
  EXPECT_EQ(Dbg_registry::id_of_address(start), id);
  EXPECT_EQ(Dbg_registry::id_of_address(start + sizeof(Thread) - 1), id);
  // The kernel stack above the record belongs to no object.
  EXPECT_EQ(Dbg_registry::id_of_address(start + sizeof(Thread)), -1);
}

}
