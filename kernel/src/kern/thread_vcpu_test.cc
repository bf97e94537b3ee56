/*
 * Runs the vCPU requests and upcalls on a simulated CPU. The fixture makes a thread current in its
 * own task and sends control and resume through the thread protocol, with the tag in r0; upcalls
 * are called directly on a prepared entry frame. The tests then compare the state area, the frame
 * the thread would return with, and the thread's state bits. A successful resume needs enable()
 * first, which fills the saved state whose values come back in the frame. Fakes count the loads of
 * user and kernel registers.
 */
#include "thread.h"

#include <gtest/gtest.h>

#include <zv/cap_selector.h>
#include <zv/fpage.h>
#include <zv/ipc_error.h>
#include <zv/msg_tag.h>
#include <zv/vcpu.h>

#include "exec_trace.h"
#include "ready_queue.h"
#include "tbuf.h"
#include "task_env.h"
#include "thread_object_fake.h"
#include "thread_vcpu_fake.h"

namespace {

using Zv::Msg_tag;
using Zv::Vcpu_state;

enum : Mword
{
  Utcb_addr = 0x10000,                 // the vCPU's kernel-user memory
  Vcpu_addr = 0x20000,                 // a page for the state area
  Guest_slot = 10,                     // the user task, every right
  Weak_guest_slot = 11,                // the same without S
  Empty_slot = 13,
  Other_slot = 14,                     // an object that is no task
  Entry_ip = 0x8000, Kernel_sp = 0x7000, Tpidruro_kernel = 0x10000,
  Saved_r0 = 0x100,                    // a resumed vCPU's r0: no reply
};

Msg_tag request(unsigned words, unsigned items = 0)
{ return Msg_tag(Thread::Protocol, words, items, 0); }

// A vCPU thread of its own task, current on CPU 0, with a user task in
// its capability table; it makes its requests on its own thread.
struct Thread_vcpu_test : Task_env::Test
{
  Task_env::Quota quota{1 << 22};
  Task *own = nullptr, *guest = nullptr;
  Thread *t = nullptr;
  Zv::Utcb *utcb = nullptr;
  Kernel_entry_frame *f = nullptr;

  void SetUp() override
  {
    Task_env::Test::SetUp();
    Thread::set_kernel_space(nullptr);
    Thread_vcpu_fake::reset();
    Thread_object_fake::tpidruro = Tpidruro_kernel;
    // Kernel-user memory of order 12 is 0x1000 bytes: the UTCB page ends at 0x11000 and the area
    // page at 0x21000, and the bounds cases below build on that.
    own = new_task(&quota, Zv_fpage::mem(Utcb_addr, 12).raw());
    ASSERT_EQ(own->alloc_ku_mem(Zv_fpage::mem(Vcpu_addr, 12)), 0);
    guest = new_task(&quota);
    t = Thread::create_thread(&quota);
    ASSERT_TRUE(t);
    Ku_mem_region const *r = own->find_ku_mem(Utcb_addr, sizeof(Zv::Utcb));
    ASSERT_TRUE(t->bind(own, Utcb_addr, r->kernel_addr(Utcb_addr)));
    t->set_home_cpu(0);
    t->set_cpu(0);
    t->state_change(0, Thread_ready, false);
    Sim::run(t);
    utcb = t->access_utcb();
    f = t->regs();
    ASSERT_TRUE(give(guest, own, Guest_slot));
    // Maps the guest's capability a second time with every right but S, to show that a resume asks
    // for that right.
    reaping([&](Reap_list *reap) {
      return obj_map(own->obj_space(), Guest_slot, 1, own->obj_space(), Weak_guest_slot, reap,
                     false, 0xff & ~ZV_CAP_FPAGE_S);
    });
  }

  void TearDown() override
  {
    // The thread must no longer be current or queued when it is destroyed, and its hold on both
    // tasks is given up before own's capabilities are unmapped.
    Sim::run(Context::kernel_context(0));
    Sched_context::rq.cpu(0).dequeue(t->sched());
    t->state_change(0, Thread_dead, false);
    t->release_space();
    t->set_vcpu_user_space(nullptr, false);
    Thread::destroy(t);
    reaping([&](Reap_list *reap) {
      Map_util::fpage_unmap(own, Zv_fpage(Map_util::Whole_space_all_rights),
                            Map_util::Unmap_all, reap);
      return 0;
    });
    put(own);
    Task_env::Test::TearDown();
  }

  // The thread protocol on the thread itself: the tag register afterwards.
  Mword invoke(Msg_tag tag, Mword flags = ZV_SYSF_CALL)
  {
    // r0 is the tag register both ways: the request goes in and the reply, if there is one, comes
    // out.
    f->r[0] = tag.raw();
    t->invoke(flags, 7, f, utcb);
    return f->r[0];
  }

  long control(Mword flags, Mword area, unsigned words = 2)
  {
    utcb->values[0] = Thread::Op_vcpu_control | flags;
    utcb->values[1] = area;
    return Msg_tag(invoke(request(words))).label();
  }

  Vcpu_state *v() { return t->vcpu(); }

  // A plain vCPU, in kernel mode, with its entry and a state to resume.
  void enable()
  {
    ASSERT_EQ(control(0, Vcpu_addr), 0);
    v()->entry_ip = Entry_ip;
    v()->kernel_sp = Kernel_sp;
    // Each register gets its own value, from 0x100 in r0 up to 0x10c in r12, so a shifted or
    // missing one shows in the frame.
    for (unsigned i = 0; i < 13; ++i)
      v()->saved.r[i] = 0x100 + i;
    v()->saved.sp = 0x6000;
    v()->saved.lr = 0x5004;
    v()->saved.pc = 0x5000;
    v()->saved.psr = 0x1f;
  }

  // Resume: the tag register afterwards, the saved r0 when the vCPU resumed.
  Mword resume(unsigned items = 0)
  {
    utcb->values[0] = Thread::Op_vcpu_resume;
    f->r[0] = request(1, items).raw();
    t->invoke(ZV_SYSF_CALL, 7, f, utcb);
    return f->r[0];
  }
};

// ----------------------------------------------------------- vCPU control

TEST_F(Thread_vcpu_test, ControlChecksTheArea)
{
  struct Case
  {
    char const *name;
    Mword flags, area;
    unsigned words;
    long label;
  };
  // The plain area takes 200 bytes aligned to 8. At 0x20f38 it ends just at 0x21000 and is
  // accepted; at 0x20f40 it would end at 0x21008 and is refused. An extended area needs a whole
  // kernel-user page, and the UTCB's will do.
  Case const cases[] = {
    {"one word", 0, Vcpu_addr, 1, -22},
    {"no area", 0, 0, 2, -22},
    {"outside kernel-user memory", 0, 0x30000, 2, -22},
    {"not 8-byte aligned", 0, Vcpu_addr + 4, 2, -22},
    {"reaching past the region", 0, Vcpu_addr + 0x1000 - 192, 2, -22},
    {"extended, a page that is not whole", Thread::Vcpu_ctl_ext, Vcpu_addr + 8, 2, -22},
    {"extended, in the UTCB page", Thread::Vcpu_ctl_ext, Utcb_addr, 2, 0},
    {"plain, at the region's end", 0, Vcpu_addr + 0x1000 - 200, 2, 0},
  };
  for (Case const &c : cases)
    {
      // Cleared for each case, so that the bit afterwards tells what this control did.
      t->state_del(Thread_vcpu_enabled | Thread_ext_vcpu_enabled, false);
      EXPECT_EQ(control(c.flags, c.area, c.words), c.label) << c.name;
      EXPECT_EQ(bool(t->state() & Thread_vcpu_enabled), c.label == 0) << c.name;
    }
}

TEST_F(Thread_vcpu_test, ControlEnablesAPlainVcpu)
{
  ASSERT_EQ(control(0, Vcpu_addr), 0);
  EXPECT_EQ(t->state() & (Thread_vcpu_enabled | Thread_ext_vcpu_enabled), Mword(Thread_vcpu_enabled));
  EXPECT_EQ(t->vcpu_state_user(), Mword(Vcpu_addr));
  EXPECT_EQ(v()->version, 0x35u);
  EXPECT_EQ(v()->kernel_tpidruro, Mword(Tpidruro_kernel));
  EXPECT_EQ(Thread_vcpu_fake::init_ext_regs, 0u);
}

TEST_F(Thread_vcpu_test, ControlEnablesAnExtendedVcpuInKernelMode)
{
  auto *e = reinterpret_cast<Zv::Vcpu_ext_state *>(own->find_ku_mem(Vcpu_addr, 4096)
                                                     ->kernel_addr(Vcpu_addr));
  // Stale guest words, which the first control has to overwrite with zero.
  e->sysregs.vbar = 0x1234;
  e->cntvoff[0] = 9;
  ASSERT_EQ(control(Thread::Vcpu_ctl_ext, Vcpu_addr), 0);
  EXPECT_EQ(t->state() & Thread_ext_vcpu_enabled, Mword(Thread_ext_vcpu_enabled));
  EXPECT_EQ(t->vcpu_ext(), e);
  EXPECT_EQ(e->hcr[0], 0x838003fu);
  EXPECT_EQ(e->sysregs.cpacr, 0x5755555u);
  EXPECT_EQ(e->sysregs.vbar, 0u);
  EXPECT_EQ(e->cntvoff[0], 0u);
  EXPECT_EQ(e->vgic_version, 2u);
  EXPECT_EQ(t->hyp().hcr, Unsigned64(Thread::Hcr_vcpu_kernel));

  // Enabled once: a second control leaves the guest's words alone.
  e->hcr[0] = 0x31;
  ASSERT_EQ(control(Thread::Vcpu_ctl_ext, Vcpu_addr), 0);
  EXPECT_EQ(e->hcr[0], 0x31u);
  EXPECT_EQ(Thread_vcpu_fake::init_ext_regs, 1u);
}

// ---------------------------------------------------------------- resume

TEST_F(Thread_vcpu_test, ResumeIsTheVcpusOwn)
{
  EXPECT_EQ(Msg_tag(resume()).label(), -22);          // not a vCPU
  enable();
  // Another thread becomes current while the request still names t, so the check against current()
  // refuses it. The second frame keeps t's own registers out of this.
  Thread *other = Thread::create_thread(&quota);
  Sim::run(other);
  utcb->values[0] = Thread::Op_vcpu_resume;
  Kernel_entry_frame of{};
  of.r[0] = request(1).raw();
  t->invoke(ZV_SYSF_CALL, 7, &of, utcb);
  EXPECT_EQ(Msg_tag(of.r[0]).label(), -22);          // not the caller
  Sim::run(t);
  Thread::destroy(other);
}

TEST_F(Thread_vcpu_test, ResumeInKernelModeLoadsTheSavedStateWithAllowedModes)
{
  // saved is the psr in the area, loaded what the frame gets. A mode that is not allowed is
  // replaced by System mode, 0x1f, and the bits above it stay: 0x800001da gives 0x800001df, while
  // Supervisor mode in 0x600001d3 passes unchanged.
  struct Case
  {
    Mword saved, loaded;
  };
  Case const cases[] = {
    {0x1f, 0x1f}, {0x10, 0x10}, {0x13, 0x13}, {0x600001d3, 0x600001d3}, {0x11, 0x11},
    {0x12, 0x12}, {0x17, 0x17}, {0x1b, 0x1b}, {0x80000030, 0x80000030},  // usr, Thumb
    {0x1a, 0x1f}, {0x16, 0x1f}, {0x800001da, 0x800001df}, {0x00, 0x1f}, {0x15, 0x1f},
    {0x1c, 0x1f},
  };
  enable();
  for (Case const &c : cases)
    {
      v()->saved.psr = c.saved;
      v()->saved_state = Vcpu_state::F_exceptions;
      EXPECT_EQ(resume(), Mword(Saved_r0)) << "no reply";
      EXPECT_EQ(f->psr, c.loaded) << std::hex << c.saved;
      EXPECT_EQ(f->pc, 0x5000u);
      EXPECT_EQ(f->usp, 0x6000u);
      EXPECT_EQ(f->ulr, 0x5004u);
      EXPECT_EQ(f->r[12], 0x10cu);
      EXPECT_EQ(v()->state, Vcpu_state::F_exceptions);
      EXPECT_FALSE(t->state() & Thread_vcpu_user);
    }
}

TEST_F(Thread_vcpu_test, UserTaskRequests)
{
  struct Case
  {
    char const *name;
    Mword request;
    long label;                        // 0: resumed
    bool taken;
    Task *space_after;                 // after a guest was in place
  };
  Mword const g = Mword(Guest_slot) << ZV_CAP_SHIFT;
  // A request is taken, and bit 0 is set in the word; or refused with -1, and word and space stay
  // as they were; or passed over for its flag bits, and nothing changes. A slot that holds no task
  // counts as a request to drop.
  Case const cases[] = {
    {"a task", g, 0, true, guest},
    {"a task without S", Mword(Weak_guest_slot) << ZV_CAP_SHIFT, -1, false, guest},
    {"an empty slot", Mword(Empty_slot) << ZV_CAP_SHIFT, 0, true, nullptr},
    {"an invalid slot", 0xfffff000, 0, true, nullptr},
    {"no task", Mword(Other_slot) << ZV_CAP_SHIFT, 0, true, nullptr},
    {"drop", Vcpu_state::Task_drop, 0, true, nullptr},
    {"drop with bits above", 0x5008, 0, true, nullptr},
    {"taken already", g | Vcpu_state::Task_taken, 0, false, guest},
    {"the invalid-selector bit", g | 0x800, 0, false, guest},
    {"flags", g | 4, 0, false, guest},
  };
  enable();
  ASSERT_TRUE(give(new Task_env::Obj("other"), own, Other_slot));
  for (Case const &c : cases)
    {
      // Puts the guest back in place, so each case starts from the same space and reference count.
      v()->user_task = g;
      ASSERT_EQ(resume(), Mword(Saved_r0));
      ASSERT_EQ(t->vcpu_user_space(), guest);
      Mword const refs = guest->ref_cnt();
      v()->user_task = c.request;
      Mword const r = resume();
      if (c.label)
        EXPECT_EQ(Msg_tag(r).label(), c.label) << c.name;
      else
        EXPECT_EQ(r, Mword(Saved_r0)) << c.name;
      EXPECT_EQ(v()->user_task, c.taken ? c.request | 1 : c.request) << c.name;
      EXPECT_EQ(t->vcpu_user_space(), c.space_after) << c.name;
      // The vCPU holds one reference on its user task: dropping the task gives it up, while
      // keeping it or a refusal leaves the count alone.
      EXPECT_EQ(guest->ref_cnt(), refs - (c.space_after ? 0 : 1)) << c.name;
    }
}

TEST_F(Thread_vcpu_test, UserModeRunsInTheUserTaskUntilTheNextUpcall)
{
  enable();
  v()->saved_state = Vcpu_state::F_user_mode;
  // User mode needs a user task, and none has been named so far: ZV_ENOENT comes back as -2.
  EXPECT_EQ(Msg_tag(resume()).label(), -2);           // no user task
  EXPECT_EQ(v()->state, Vcpu_state::F_user_mode);

  v()->user_task = Mword(Guest_slot) << ZV_CAP_SHIFT;
  v()->user_tpidruro = 0x777;
  v()->saved_state = Vcpu_state::F_user_mode;
  v()->saved.psr = 0x10;
  ASSERT_EQ(resume(), Mword(Saved_r0));
  EXPECT_TRUE(t->state() & Thread_vcpu_user);
  EXPECT_TRUE(t->state() & Thread_vcpu_fpu_disabled);
  // Going to user mode turns the three low bits on, though the saved word had only F_user_mode.
  EXPECT_EQ(v()->state, Vcpu_state::F_user_mode | 7);
  EXPECT_EQ(Thread::space_of(t), guest);
  EXPECT_EQ(Mem_space::current_mem_space(0), guest);
  EXPECT_EQ(t->tpidruro(), 0x777u);
  EXPECT_EQ(f->pc, 0x5000u);
  EXPECT_EQ(f->psr, 0x10u);

  // An exception of the user task: back to the vCPU kernel, in its task.
  f->error = 0x12u << 26;
  f->pc = 0x5008;
  f->usp = 0x6100;
  f->r[3] = 0x33;
  ASSERT_TRUE(t->vcpu_exception_upcall(f));
  EXPECT_FALSE(t->state() & (Thread_vcpu_user | Thread_vcpu_fpu_disabled));
  EXPECT_EQ(Thread::space_of(t), own);
  EXPECT_EQ(Mem_space::current_mem_space(0), own);
  EXPECT_EQ(t->tpidruro(), Mword(Tpidruro_kernel));
  EXPECT_EQ(v()->saved_state, Vcpu_state::F_user_mode | 7);
  // On entry F_user_mode | 7 loses user mode, interrupts and page faults, which leaves just
  // F_exceptions.
  EXPECT_EQ(v()->state, Vcpu_state::F_exceptions);
  // Coming from user mode, the entry runs on the kernel stack, not at the interrupted 0x6100.
  EXPECT_EQ(v()->entry_sp, Mword(Kernel_sp));
  EXPECT_EQ(v()->saved.pc, 0x5008u);
  EXPECT_EQ(v()->saved.sp, 0x6100u);
  EXPECT_EQ(v()->saved.r[3], 0x33u);
  EXPECT_EQ(v()->saved.error, 0x12u << 26);
  EXPECT_EQ(f->pc, Mword(Entry_ip));
  EXPECT_EQ(f->usp, Mword(Kernel_sp));
  EXPECT_EQ(f->r[0], Mword(Vcpu_addr));
  EXPECT_EQ(f->r[3], 0u);
  // This is 0x10 with the low byte cleared, then System mode 0x1f and the three masks 0x1c0 set.
  EXPECT_EQ(f->psr, 0x1dfu);
  EXPECT_EQ(Thread_vcpu_fake::user_regs, 1u);
  EXPECT_EQ(Thread_vcpu_fake::kernel_regs, 1u);
}

// With "VCPU events" on: the resume into the user task, then an exception
// and a page fault back to the vCPU kernel, each one entry.
TEST_F(Thread_vcpu_test, VcpuEventsAreLogged)
{
  std::vector<Tbuf_entry> ring(64);
  Tbuf_status status{};
  Tbuf::setup(ring.data(), 64, &status);
  fake_kip();
  Log_point_fake::set("VCPU events", 31);
  enable();
  v()->user_task = Mword(Guest_slot) << ZV_CAP_SHIFT;
  v()->saved_state = Vcpu_state::F_user_mode | Vcpu_state::F_exceptions;
  ASSERT_EQ(resume(), Mword(Saved_r0));
  f->error = 0x12u << 26;
  f->pc = 0x5008;
  f->usp = 0x6100;
  ASSERT_TRUE(t->vcpu_exception_upcall(f));
  // The upcall before left only F_exceptions on, so page faults have to be enabled again.
  v()->state = Vcpu_state::F_page_faults;
  ASSERT_TRUE(t->vcpu_page_fault_upcall(0x9004, 0x93000007, f));
  Log_point_fake::reset();

  using Exec_trace::Vcpu_rec;
  ASSERT_EQ(Tbuf::counter(), 3u);
  // lookup counts back from the newest entry, so the resume, logged first of three, is number 2.
  Vcpu_rec const *r = Tbuf::lookup(2)->data<Vcpu_rec>();
  EXPECT_EQ(Tbuf::lookup(2)->type, 31u);
  EXPECT_EQ(r->kind, Vcpu_rec::Resume);
  EXPECT_EQ(r->pc, 0x5000u);
  EXPECT_EQ(r->sp, 0x6000u);
  EXPECT_EQ(r->task, guest->dbg_id());
  r = Tbuf::lookup(1)->data<Vcpu_rec>();
  EXPECT_EQ(r->kind, Vcpu_rec::Exc);
  EXPECT_EQ(r->pc, 0x5008u);
  EXPECT_EQ(r->sp, 0x6100u);
  EXPECT_EQ(r->error, 0x12u << 26);
  EXPECT_EQ(r->exc, 0x12u);
  EXPECT_EQ(r->task, guest->dbg_id());
  r = Tbuf::lookup(0)->data<Vcpu_rec>();
  EXPECT_EQ(r->kind, Vcpu_rec::Pf);
  EXPECT_EQ(r->sp, 0x9004u);                          // the fault address
  EXPECT_EQ(r->error, 0x93000007u);
}

TEST_F(Thread_vcpu_test, UpcallsFollowTheStateWord)
{
  enable();
  f->pc = 0x4000;
  f->psr = 0x3f;                                      // Thumb, System mode
  f->usp = 0x6200;
  v()->state = 0;
  EXPECT_FALSE(t->vcpu_exception_upcall(f));
  EXPECT_FALSE(t->vcpu_page_fault_upcall(0x9000, 0x93u << 24, f));

  v()->state = Vcpu_state::F_page_faults | Vcpu_state::F_irqs;
  // The refused trap must leave the frame alone: the page fault after it saves pc 0x4000 from the
  // same frame.
  EXPECT_FALSE(t->vcpu_exception_upcall(f));
  ASSERT_TRUE(t->vcpu_page_fault_upcall(0x9004, 0x93000007, f));
  EXPECT_EQ(v()->saved.pfa, 0x9004u);
  EXPECT_EQ(v()->saved.error, 0x93000007u);
  EXPECT_EQ(v()->saved.pc, 0x4000u);
  EXPECT_EQ(v()->saved_state, Vcpu_state::F_page_faults | Vcpu_state::F_irqs);
  // Both bits are among those that go off in kernel mode.
  EXPECT_EQ(v()->state, 0u);
  EXPECT_EQ(v()->entry_sp, 0x6200u);                  // the interrupted sp in kernel mode
  EXPECT_EQ(f->pc, Mword(Entry_ip));
  // The Thumb bit goes with the mode: 0x3f becomes 0x1f, and the entry starts in ARM state.
  EXPECT_EQ(f->psr, 0x1fu);
  EXPECT_EQ(Thread_vcpu_fake::kernel_regs, 0u);       // no user task ran
}

TEST_F(Thread_vcpu_test, IpcUpcallTakesTheMessageThroughTheTrampoline)
{
  enable();
  f->pc = 0x4000;
  f->psr = 0x1f;
  f->usp = 0x6200;
  v()->state = 0;
  // The thread can stand in as its own sender, since the upcall just records the pointer and no
  // message is transferred here.
  Sender *s = t;
  EXPECT_EQ(Thread::vcpu_ipc_upcall(t, s), 0);       // interrupts off
  v()->state = Vcpu_state::F_irqs | Vcpu_state::F_exceptions;
  v()->saved.error = 0x1234;
  ASSERT_EQ(Thread::vcpu_ipc_upcall(t, s), 5);
  EXPECT_TRUE(t->state() & Thread_rcv_wait);
  EXPECT_EQ(t->rcv_regs(), reinterpret_cast<Kernel_entry_frame *>(v()->ipc));
  // Err_ipc, 0xfc000000, is added to the 0x1234 that was there.
  EXPECT_EQ(v()->saved.error, 0xfc001234u);
  EXPECT_EQ(v()->state, Vcpu_state::F_exceptions);
  EXPECT_EQ(f->pc, reinterpret_cast<Mword>(&vcpu_upcall_trampoline));
  // The real psr, 0x1f, is parked meanwhile and comes back below as saved.psr.
  EXPECT_EQ(f->psr, 0xdau);
  EXPECT_EQ(t->exc_cont().ip, 0x4000u);
  // No second upcall while the first is on its way.
  t->state_del(Thread_rcv_wait);
  // With the wait bit gone and interrupts on, the parked pc alone stands in the way.
  v()->state = Vcpu_state::F_irqs;
  EXPECT_EQ(Thread::vcpu_ipc_upcall(t, s), 0);

  // The trampoline's end: the registers go to the saved state.
  Kernel_entry_frame tf{};
  // A frame of its own: the general registers, sp and lr are saved as they are at the end of the
  // trampoline, while pc and psr come from what was parked at the upcall.
  tf.r[5] = 0x55;
  tf.usp = 0x6200;
  tf.ulr = 0x4444;
  t->vcpu_upcall_complete(&tf);
  EXPECT_EQ(t->exc_cont().ip, Thread::No_ip);
  EXPECT_EQ(v()->saved.pc, 0x4000u);
  EXPECT_EQ(v()->saved.psr, 0x1fu);
  EXPECT_EQ(v()->saved.r[5], 0x55u);
  EXPECT_EQ(v()->saved.lr, 0x4444u);
  EXPECT_EQ(tf.pc, Mword(Entry_ip));
  EXPECT_EQ(tf.usp, 0x6200u);
  EXPECT_EQ(tf.r[0], Mword(Vcpu_addr));
  EXPECT_EQ(tf.r[5], 0u);
}

// An interrupt pending while the state to resume has interrupts on comes
// first; with them off it stays pending.
TEST_F(Thread_vcpu_test, PendingInterruptOnResume)
{
  enable();
  v()->sticky = Vcpu_state::S_irq_pending;
  v()->saved_state = Vcpu_state::F_exceptions;
  ASSERT_EQ(resume(), Mword(Saved_r0));
  EXPECT_EQ(f->pc, 0x5000u);
  EXPECT_EQ(v()->sticky, Vcpu_state::S_irq_pending);

  v()->saved_state = Vcpu_state::F_irqs | Vcpu_state::F_exceptions;
  v()->saved.error = 0;
  // r0 holds the area's address rather than the saved r0: the entry code runs first, and the state
  // to resume stays in the area.
  ASSERT_EQ(resume(), Mword(Vcpu_addr));
  // The sender went meanwhile: the receive timed out, the upcall comes.
  EXPECT_EQ(utcb->error, Mword(Zv::Ipc_error::Rcv_timeout));
  EXPECT_TRUE(Msg_tag(v()->ipc[Vcpu_state::Ipc_tag]).has_error());
  EXPECT_EQ(v()->saved.error, 0xfc000000u);
  EXPECT_EQ(v()->state, Vcpu_state::F_exceptions);
  // The state to resume was in kernel mode, so its own sp, 0x6000, serves and not kernel_sp.
  EXPECT_EQ(v()->entry_sp, 0x6000u);
  EXPECT_EQ(f->pc, Mword(Entry_ip));
  EXPECT_EQ(f->psr, 0x1dfu);
}

}
