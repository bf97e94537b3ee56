/*
 * Runs traced invocations and page faults of one thread and checks what reaches the trace ring or
 * the print hook. The fixture points the trace buffer at its own ring, switches IPC logging on and
 * installs the hook; a test then adjusts the settings, triggers the events and reads the entries
 * back. Settings, hook and list of printed entries are globals, so setup and teardown put them
 * into a known state around every test. An invocation normally leaves two entries, and
 * Tbuf::lookup counts back from the newest: 0 is the result, 1 the invocation.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zv/cap_selector.h>
#include <zv/ipc_error.h>
#include <zv/msg_tag.h>

#include "exec_trace.h"
#include "ipc_env.h"
#include "log_settings.h"
#include "syscalls.h"
#include "tbuf.h"
#include "tbuf_output.h"
#include "thread.h"

namespace {

using Zv::Msg_tag;
using namespace Exec_trace;

struct Printed
{
  std::string name;
  Tbuf_entry e;
};

std::vector<Printed> printed;

// Copies the entry, because one printed at once lives on the stack of the traced function, which
// reuses it for the result.
void record(Tbuf_entry const *e, char const *name) { printed.push_back({name, *e}); }

// A thread whose invocations and faults the traces see, into a ring of
// the test or printed through a hook that records them.
struct Thread_trace_test : Ipc_env::Test
{
  // Tbuf::setup receives the raw pointer to this storage, so the vector must not be resized during
  // a test.
  std::vector<Tbuf_entry> ring = std::vector<Tbuf_entry>(64);
  Tbuf_status status{};
  Thread *r = nullptr;
  Print_entry_fn *old_print = nullptr;

  void SetUp() override
  {
    Ipc_env::Test::SetUp();
    fake_kip();
    Tbuf::setup(ring.data(), 64, &status);
    r = thread(tb, 3);
    run(r);
    // Clears settings left from elsewhere before switching on the three that give a pair of buffer
    // entries.
    log_settings = Log_settings{};
    log_settings.ipc_enabled = 1;
    log_settings.ipc_to_buffer = 1;
    log_settings.ipc_results = 1;
    old_print = print_entry_now;
    print_entry_now = record;
    printed.clear();
  }

  void TearDown() override
  {
    log_settings = Log_settings{};
    print_entry_now = old_print;
    Ipc_env::Test::TearDown();
  }

  // An invocation of r on the capability at slot, which names nothing
  // unless the test put an object there.
  Kernel_entry_frame *invoke(Mword selector, Msg_tag tag = Msg_tag(5, 2, 0, 0))
  {
    // The distinct halves of 0x12345678 show whether the send and receive timeouts get mixed up.
    Kernel_entry_frame *f = frame(r, tag, 0x12345678, 0x99);
    f->r[Reg_selector] = selector;
    f->pc = 0x1000c;
    // Must be set before the call, since the trace reads the first two message words before the
    // invocation runs.
    r->access_utcb()->values[0] = 0xabc;
    r->access_utcb()->values[1] = 0xdef;
    Thread::sys_invoke_logged(f);
    return f;
  }
};

// A selector under which the tests place no object, so the invocation fails with a known error and
// has no destination id.
Mword const Nothing = (Mword(0x3ffff) << ZV_CAP_SHIFT) | ZV_SYSF_CALL;

TEST_F(Thread_trace_test, InvocationAndResultGoIntoTheBufferAsAPair)
{
  Kernel_entry_frame *f = invoke(Nothing);
  EXPECT_EQ(f->r[Reg_tag], Mword(Msg_tag::Error));          // the invocation ran
  ASSERT_EQ(Tbuf::counter(), 2u);

  Tbuf_entry const *in = Tbuf::lookup(1), *out = Tbuf::lookup(0);
  EXPECT_EQ(in->type, Tbuf_entry::Ipc);
  EXPECT_EQ(in->ip, 0x1000cu);
  EXPECT_EQ(in->ctx, reinterpret_cast<Mword>(r));
  EXPECT_EQ(in->number, 0u);
  Ipc_rec const *i = in->data<Ipc_rec>();
  EXPECT_EQ(i->tag, Msg_tag(5, 2, 0, 0).raw());
  EXPECT_EQ(i->mr0, 0xabcu);
  EXPECT_EQ(i->mr1, 0xdefu);
  EXPECT_EQ(i->selector, Nothing);
  EXPECT_EQ(i->dst, ~0UL);                                 // no object there
  EXPECT_EQ(i->label, 0x99u);
  EXPECT_EQ(i->snd_to, 0x1234u);
  EXPECT_EQ(i->rcv_to, 0x5678u);

  EXPECT_EQ(out->type, Tbuf_entry::Ipc_res);
  Ipc_res_rec const *o = out->data<Ipc_res_rec>();
  EXPECT_EQ(o->tag, Mword(Msg_tag::Error));
  EXPECT_EQ(o->error, Mword(Zv::Ipc_error::Snd_not_existent));
  // The result carries the number of its invocation's entry, which is how the two are matched when
  // other entries lie between them.
  EXPECT_EQ(o->pair, in->number);
  EXPECT_EQ(o->have_send, 1);
  EXPECT_EQ(o->no_partner, 0);
  EXPECT_TRUE(printed.empty());
}

TEST_F(Thread_trace_test, TheDestinationIsTheObjectNamedWithoutUsingItUp)
{
  Task_env::Obj *o = new Task_env::Obj("target");
  ASSERT_TRUE(give(o, tb, 0x20));
  invoke((0x20 << ZV_CAP_SHIFT) | ZV_SYSF_SEND);
  ASSERT_EQ(Tbuf::counter(), 2u);
  EXPECT_EQ(Tbuf::lookup(1)->data<Ipc_rec>()->dst, o->dbg_id());
  EXPECT_EQ(Tbuf::lookup(0)->data<Ipc_res_rec>()->have_send, 1);
  // A receive alone has no send phase.
  Tbuf::clear();
  // With only the receive flag the operation is neither zero nor a send, so have_send becomes 0.
  invoke((0x20 << ZV_CAP_SHIFT) | ZV_SYSF_RECV);
  EXPECT_EQ(Tbuf::lookup(0)->data<Ipc_res_rec>()->have_send, 0);
}

TEST_F(Thread_trace_test, PrintedAtOnceWhenNotToTheBuffer)
{
  log_settings.ipc_to_buffer = 0;
  invoke(Nothing);
  // Nothing may enter the ring in this mode; both entries go through the hook, in the order they
  // arose.
  EXPECT_EQ(Tbuf::counter(), 0u);
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(printed[0].name, "IPC");
  EXPECT_EQ(printed[0].e.type, Tbuf_entry::Ipc);
  EXPECT_EQ(printed[0].e.data<Ipc_rec>()->mr0, 0xabcu);
  EXPECT_EQ(printed[1].name, "IPC result");
  EXPECT_EQ(printed[1].e.data<Ipc_res_rec>()->error, Mword(Zv::Ipc_error::Snd_not_existent));
}

TEST_F(Thread_trace_test, RejectedInvocationsRunUnlogged)
{
  struct Case { char const *what; void (*set)(); Msg_tag tag; unsigned entries; };
  for (Case c : {
         // The invocation itself is still logged here, hence one entry; the remaining cases are
         // turned away before any entry is made.
         Case{"results off", [] { log_settings.ipc_results = 0; }, Msg_tag(5, 2, 0, 0), 1},
         Case{"another thread", [] { log_settings.ipc_thread = 0x7777; }, Msg_tag(5, 2, 0, 0), 0},
         Case{"the debugger's protocol", [] {}, Msg_tag(-23, 1, 0, 0), 0},
         Case{"off", [] { log_settings.ipc_enabled = 0; }, Msg_tag(5, 2, 0, 0), 0},
       })
    {
      Tbuf::clear();
      // Taken before the case changes anything, so that each case starts from the fixture's
      // settings.
      Log_settings const saved = log_settings;
      c.set();
      Kernel_entry_frame *f = invoke(Nothing, c.tag);
      EXPECT_EQ(f->r[Reg_tag], Mword(Msg_tag::Error)) << c.what;
      EXPECT_EQ(Tbuf::counter(), c.entries) << c.what;
      log_settings = saved;
    }
}

TEST_F(Thread_trace_test, PageFaultsByTheirRestrictions)
{
  log_settings.pf_enabled = 1;
  log_settings.pf_to_buffer = 1;
  Thread::log_page_fault(r, 0x12345, 0x90000047, 0x8000);
  ASSERT_EQ(Tbuf::counter(), 1u);
  Tbuf_entry const *e = Tbuf::lookup(0);
  EXPECT_EQ(e->type, Tbuf_entry::Pf);
  EXPECT_EQ(e->ip, 0x8000u);
  Pf_rec const *p = e->data<Pf_rec>();
  EXPECT_EQ(p->pfa, 0x12345u);
  EXPECT_EQ(p->error, 0x90000047u);
  EXPECT_EQ(p->space, reinterpret_cast<Mword>(r->space()));

  // The fault at 0x12345 lies below the range and adds no entry, while 0x20000 further down equals
  // the lower bound and is accepted.
  log_settings.pf_low = 0x20000, log_settings.pf_high = 0x30000;
  Thread::log_page_fault(r, 0x12345, 0x90000047, 0x8000);
  EXPECT_EQ(Tbuf::counter(), 1u);
  log_settings.pf_to_buffer = 0;
  Thread::log_page_fault(r, 0x20000, 0x90000047, 0x8000);
  EXPECT_EQ(Tbuf::counter(), 1u);
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0].name, "PF");
  EXPECT_EQ(printed[0].e.data<Pf_rec>()->pfa, 0x20000u);
}

}
