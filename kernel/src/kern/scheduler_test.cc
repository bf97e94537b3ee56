/*
 * Checks the CPU set arithmetic on tables of values, then whole requests through the object's
 * invoke(). The fixture builds its own Scheduler, a calling thread drv and a target thread t. A
 * request is written into drv's UTCB, sent with call() and judged by the reply tag, the UTCB words
 * and the state of t. The CPU masks and kernel contexts are global, so TearDown resets them for
 * the next test.
 */
#include "scheduler.h"

#include <new>

#include <gtest/gtest.h>

#include <zv/cap_selector.h>
#include <zv/error_codes.h>
#include <zv/ipc_error.h>
#include <zv/msg_tag.h>

#include "cpu.h"
#include "globals.h"
#include "ipc_env.h"
#include "irq_sender.h"

namespace {

using Zv::Msg_tag;

constexpr Mword set_word(unsigned g, Mword offset) { return Mword(g) << 24 | offset; }

// ------------------------------------------------------------ CPU sets

TEST(Cpu_set, Decoding)
{
  // Offset bits below the granularity drop out: with g = 2, 5 & ~3 is 4. At g = 24 the mask covers
  // all 24 offset bits, so the offset is 0 whatever was given.
  struct { Mword word; unsigned g; Mword offset; } const cases[] = {
    {set_word(0, 0), 0, 0},
    {set_word(0, 5), 0, 5},
    {set_word(2, 5), 2, 4},            // rounded down to 4 CPUs
    {set_word(24, 0xffffff), 24, 0},
    {set_word(25, 3), 24, 0},          // above 24 counts as 24
    {set_word(255, 0x123456), 24, 0},
  };
  for (auto const &c : cases)
    {
      Cpu_set const s{c.word, 0};
      EXPECT_EQ(s.granularity(), c.g) << std::hex << c.word;
      EXPECT_EQ(s.offset(), c.offset) << std::hex << c.word;
    }
}

TEST(Cpu_set, InfoMap)
{
  // With g = 2 and offset 4, present 0xf0f0 has CPUs 4-7 in group 0, none of 8-11 in group 1 and
  // 12-15 in group 2, which gives 0x5.
  struct { Mword word; Mword present; Mword map; } const cases[] = {
    {set_word(0, 0), 0xf, 0xf},
    {set_word(1, 0), 0x3, 0x1},        // CPUs 0 and 1: one group
    {set_word(1, 0), 0x5, 0x3},
    {set_word(0, 2), 0xf, 0x3},        // from CPU 2 on
    {set_word(2, 4), 0xf0f0, 0x5},
    {set_word(0, 15), 0x8000, 0x1},
    {set_word(24, 0), 0xffff, 0x1},
  };
  for (auto const &c : cases)
    EXPECT_EQ(Scheduler::info_map(Cpu_set{c.word, 0}, c.present), c.map)
      << std::hex << c.word << " " << c.present;
}

struct Target_case
{
  char const *what;
  Mword word, map;
  unsigned home, current;
  Mword online, present;
  unsigned cpu;
};

TEST(Cpu_set, TargetCpu)
{
  // Home 9 is outside the online mask 0xff, so those rows fall through to the current CPU or the
  // scan. Where a clear bit skips its group, CPU 0 is present but not in the set; the scan jumps
  // to CPU 4, which 0xf1 contains.
  Target_case const cases[] = {
    {"home in the set", set_word(0, 0), 0x6, 2, 0, 0xf, 0xf, 2},
    {"home offline: current", set_word(0, 0), 0x5, 2, 0, 0xb, 0xf, 0},
    {"neither: lowest present", set_word(0, 0), 0xc, 1, 0, 0xf, 0xf, 2},
    {"present but offline still taken", set_word(0, 0), 0x8, 1, 0, 0x3, 0xf, 3},
    {"nothing present in the set", set_word(0, 0), 0x30, 1, 0, 0xf, 0xf, Cpu_number::Nil},
    {"empty bitmap", set_word(0, 0), 0, 1, 0, 0xf, 0xf, Cpu_number::Nil},
    {"offset beyond the CPUs", set_word(0, 16), 0xffffffff, 1, 0, 0xf, 0xf, Cpu_number::Nil},
    {"groups of two from CPU 2", set_word(1, 2), 0x2, 9, 0, 0xff, 0x30, 4},
    {"a clear bit skips its group", set_word(2, 0), 0x2, 9, 0, 0xff, 0xf1, 4},
    {"set group, first present member", set_word(2, 0), 0x1, 9, 9, 0xff, 0x4, 2},
    {"home beyond bit 31", set_word(0, 0), 0xffffffff, 15, 15, 0x8000, 0x8000, 15},
    {"whole machine in one bit", set_word(24, 0), 0x1, 3, 0, 0x8, 0x8, 3},
  };
  for (Target_case const &c : cases)
    EXPECT_EQ(Scheduler::target_cpu(Cpu_set{c.word, c.map}, c.home, c.current, c.online,
                                    c.present),
              c.cpu)
      << c.what;
}

// ------------------------------------------------------------ the object

enum : Mword { Thread_slot = 7, Weak_slot = 8, Task_slot = 9 };

// The slot number starts at bit 12, so slot 7 gives 0x7030.
constexpr Mword cap_fp(Mword slot) { return slot << 12 | 3 << 4; }

struct Scheduler_test : Ipc_env::Test
{
  alignas(Scheduler) unsigned char storage[sizeof(Scheduler)];
  Scheduler *sched = nullptr;
  Thread *drv = nullptr, *t = nullptr;
  Mword old_present = 0, old_online = 0;

  void SetUp() override
  {
    Ipc_env::Test::SetUp();
    sched = new (storage) Scheduler();
    old_present = Cpu::_present;
    old_online = Cpu::_online;
    drv = thread(ta, 2);
    t = thread(ta, 2);
    t->inc_ref();
    ASSERT_TRUE(give(t, ta, Thread_slot));
    ASSERT_TRUE(give(tb, ta, Task_slot));
    Cap_entry *e = nullptr;
    // A second capability to t that carries W without S, so that run thread finds the thread but
    // refuses to move it.
    ASSERT_EQ(ta->obj_space()->insert(t, Weak_slot, 0, ZV_CAP_FPAGE_W, &e),
              Obj_space::Insert_ok);
    run(drv);
  }

  void TearDown() override
  {
    Cpu::_present = old_present;
    Cpu::_online = old_online;
    for (unsigned c = 0; c < 4; ++c)
      Context::set_kernel_context(c, nullptr);
    testing::internal::CaptureStdout();
    sched->~Scheduler();
    testing::internal::GetCapturedStdout();
    // The constructor registered the object, so its entry has to go along with it.
    Initial_kobjects::forget(Initial_kobjects::Scheduler);
    Ipc_env::Test::TearDown();
  }

  Zv::Utcb *utcb() { return drv->access_utcb(); }

  Msg_tag call(Msg_tag tag, Mword rights = 3)
  {
    Kernel_entry_frame *f = frame(drv, tag);
    sched->invoke(ZV_SYSF_SEND | ZV_SYSF_RECV, rights, f, utcb());
    return Msg_tag(f->r[0]);
  }

  // Run thread with words MR0.. (MR1 on as given) and the item behind.
  Msg_tag run_thread(std::initializer_list<Mword> params, Mword slot = Thread_slot,
                     Mword rights = 3, unsigned words = 0)
  {
    Zv::Utcb *u = utcb();
    u->values[0] = Scheduler::Op_run_thread;
    unsigned w = 1;
    for (Mword p : params)
      u->values[w++] = p;
    // A nonzero words makes the tag claim more words than params filled. The item then goes behind
    // the claimed words, and the gap keeps what the UTCB held before.
    if (words)
      w = words;
    // With 62 words the flexpage would need word 63, past the last one, so nothing is written and
    // the request has to be refused by its count alone.
    if (w + 1 < Zv::Utcb::Max_words)
      {
        u->values[w] = 0xe;
        u->values[w + 1] = cap_fp(slot);
      }
    return call(Msg_tag(-14, w, 1, 0), rights);
  }
};

TEST_F(Scheduler_test, InitialObjectAndLabels)
{
  EXPECT_EQ(Initial_kobjects::obj(Initial_kobjects::Scheduler),
            static_cast<Kobject_interface *>(sched));
  EXPECT_STREQ(sched->kobject_type()->name, "Sched");
  EXPECT_EQ(call(Msg_tag(-14, 0, 0, 0)).label(), -ZV_EMSGTOOSHORT);
  utcb()->values[0] = 3;
  EXPECT_EQ(call(Msg_tag(-14, 1, 0, 0)).label(), -ZV_ENOSYS);
  EXPECT_EQ(call(Msg_tag(-13, 1, 0, 0)).label(), -ZV_EBADPROTO);
  utcb()->values[0] = 2;                                    // the pin's info
  EXPECT_EQ(call(Msg_tag(-1, 1, 0, 0)).raw(), Msg_tag(0, 3, 0, 0).raw());
  EXPECT_EQ(utcb()->values[1], 1u);
}

TEST_F(Scheduler_test, Info)
{
  Cpu::_present = 0x5;
  utcb()->values[0] = Scheduler::Op_info;
  utcb()->values[1] = set_word(0, 0);
  EXPECT_EQ(call(Msg_tag(-14, 2, 0, 0)).raw(), Msg_tag(0, 3, 0, 0).raw());
  EXPECT_EQ(utcb()->values[0], 0x5u);
  EXPECT_EQ(utcb()->values[1], 16u);
  EXPECT_EQ(utcb()->values[2], 2u);

  // The reply overwrote words 0 and 1, so the request is set up again. Offset 16 is the first
  // beyond the CPUs.
  utcb()->values[0] = Scheduler::Op_info;
  utcb()->values[1] = set_word(0, 16);
  EXPECT_EQ(call(Msg_tag(-14, 2, 0, 0)).label(), -ZV_ERANGE);
  EXPECT_EQ(call(Msg_tag(-14, 1, 0, 0)).label(), -ZV_EMSGTOOSHORT);
  // 2 words and 62 items add up to 64, the first sum refused.
  EXPECT_EQ(call(Msg_tag(-14, 2, 62, 0)).label(), -ZV_EMSGTOOSHORT);
}

// The idle thread's counter, both halves.
TEST_F(Scheduler_test, IdleTime)
{
  Cpu::_online = 0x5;
  drv->consume_time(0x123456789aULL);
  Context::set_kernel_context(2, drv);
  utcb()->values[0] = Scheduler::Op_idle_time;
  utcb()->values[1] = set_word(0, 0);
  // Bits 1 and 2 are set but online 0x5 lacks CPU 1, so the scan passes on to CPU 2, where drv
  // stands in for the idle thread.
  utcb()->values[2] = 0x6;                                  // CPU 1 is offline
  EXPECT_EQ(call(Msg_tag(-14, 3, 0, 0)).raw(), Msg_tag(0, 2, 0, 0).raw());
  EXPECT_EQ(utcb()->values[0], 0x3456789au);
  EXPECT_EQ(utcb()->values[1], 0x12u);

  utcb()->values[0] = Scheduler::Op_idle_time;
  utcb()->values[2] = 0x2;
  EXPECT_EQ(call(Msg_tag(-14, 3, 0, 0)).label(), -ZV_EINVAL);
  utcb()->values[1] = set_word(0, 16);
  utcb()->values[2] = 0x1;
  EXPECT_EQ(call(Msg_tag(-14, 3, 0, 0)).label(), -ZV_EINVAL);
  EXPECT_EQ(call(Msg_tag(-14, 2, 0, 0)).label(), -ZV_EMSGTOOSHORT);
}

// On the current CPU the move takes effect at once.
TEST_F(Scheduler_test, RunThreadAppliesParameters)
{
  EXPECT_EQ(run_thread({set_word(0, 0), 0x1, 1, 7000}).raw(), 0u);
  EXPECT_EQ(t->sched()->prio(), 1u);
  EXPECT_EQ(t->sched()->quantum(), 7000u);
  EXPECT_EQ(t->home_cpu(), 0u);

  // The extended form: type -1 with its size.
  EXPECT_EQ(run_thread({set_word(0, 0), 0x1, Mword(-1), 24, 9000, 0x10000 | 1}).raw(), 0u);
  // Seven words allow a size of up to 4 * 7 - 4 = 24, exactly the one given. In the priority word
  // 0x10001 the bit above the low 16 is masked off, which leaves priority 1.
  EXPECT_EQ(t->sched()->quantum(), 9000u);
}

struct Run_case
{
  char const *what;
  std::initializer_list<Mword> params;
  long label;
};

TEST_F(Scheduler_test, RunThreadParameterChecks)
{
  // Six parameters and the opcode make seven words, so a size of 28 exceeds the 24 bytes sent,
  // while the 24 in the next row passes and lets the kind check answer.
  Run_case const cases[] = {
    {"four words", {0, 1, 1}, -ZV_EINVAL},
    {"extended, size beyond the message", {0, 1, Mword(-1), 28, 0, 1}, -ZV_EINVAL},
    {"extended, other type", {0, 1, Mword(-2), 24, 0, 1}, -ZV_ERANGE},
    {"extended, size 23", {0, 1, Mword(-1), 23, 0, 1}, -ZV_EINVAL},
  };
  for (Run_case const &c : cases)
    EXPECT_EQ(run_thread(c.params).label(), c.label) << c.what;
  // A task capability and an empty slot get the same answer, as neither lookup yields a thread.
  EXPECT_EQ(run_thread({0, 1, 1, 0}, Task_slot).label(), -ZV_EINVAL);
  EXPECT_EQ(run_thread({0, 1, 1, 0}, 0x99).label(), -ZV_EINVAL);
}

// The S right on the scheduler and on the thread, as the first tasks
// hold both.
TEST_F(Scheduler_test, RunThreadRights)
{
  EXPECT_EQ(run_thread({0, 1, 1, 0}, Thread_slot, ZV_CAP_FPAGE_W).label(), -ZV_EPERM);
  EXPECT_EQ(run_thread({0, 1, 1, 0}, Weak_slot).label(), -ZV_EPERM);
  EXPECT_EQ(t->sched()->prio(), 2u);                        // untouched
  EXPECT_EQ(run_thread({0, 1, 1, 0}, Thread_slot, ZV_CAP_FPAGE_S).raw(), 0u);
}

// The item and its flexpage must lie in MR0-MR62; the parameters copied
// are only as many as the record holds.
TEST_F(Scheduler_test, RunThreadItemBounds)
{
  utcb()->error = 0;
  // 62 + 2 is over the 63 message words, so the request fails before the capability lookup and t
  // keeps its priority.
  EXPECT_EQ(run_thread({0, 1, 1, 0}, Thread_slot, 3, 62).raw(), Msg_tag(Msg_tag::Error).raw());
  EXPECT_EQ(utcb()->error, Zv::Ipc_error::Snd_overflow);
  EXPECT_EQ(t->sched()->prio(), 2u);

  utcb()->values[5] = 0;                                    // no item word
  EXPECT_EQ(call(Msg_tag(-14, 5, 1, 0)).raw(), Msg_tag(Msg_tag::Error).raw());

  // Words 5 and 6 land in the extended fields, which a kind of 1 leaves unread. The message has 60
  // words after the opcode for a record of six, so the copy must stop early. 61 + 2 = 63 still
  // fits.
  for (unsigned i = 5; i < 61; ++i)
    utcb()->values[i] = 0xbad0bad0;
  EXPECT_EQ(run_thread({0, 1, 1, 6000}, Thread_slot, 3, 61).raw(), 0u);
  EXPECT_EQ(t->sched()->prio(), 1u);
  EXPECT_EQ(t->sched()->quantum(), 6000u);
}

// The bound line fires when a CPU comes online.
TEST_F(Scheduler_test, OnlinePin)
{
  int err = 0;
  Kobject *o = Irq_sender::create(&quota, nullptr, Msg_tag(), nullptr, &err);
  ASSERT_TRUE(o && give(o, ta, Task_slot + 1));
  Irq_sender *irq = static_cast<Irq_sender *>(Irq_object::from(o));
  utcb()->values[0] = 0;                                    // bind, pin 0
  utcb()->values[1] = 0;
  utcb()->values[2] = 0xe;
  utcb()->values[3] = cap_fp(Task_slot + 1);
  ASSERT_EQ(call(Msg_tag(-1, 2, 1, 0)).raw(), 0u);
  EXPECT_EQ(sched->bound(), static_cast<Irq_line *>(irq));

  // The handler lambda captures nothing, so the counter it raises has to be static. The reset
  // matters when the test runs more than once in one process.
  static unsigned hits;
  hits = 0;
  Irq_line::Hit_handler const h = irq->hit_handler();
  irq->set_hit_handler([](Irq_line *, Mword) { ++hits; });
  // cpu_online() would go through the object that init() makes, not this fixture's, so the pin is
  // hit directly.
  sched->hit_bound();
  irq->set_hit_handler(h);
  EXPECT_EQ(hits, 1u);
}

}
