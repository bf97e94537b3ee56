#include "exec_trace.h"

#include <vector>

#include <gtest/gtest.h>

#include "ipc_env.h"
#include "kernel_fakes.h"
#include "kip.h"
#include "rcu.h"
#include "sim_cpus.h"
#include "tbuf.h"

namespace {

struct Exec_trace_test : Ipc_env::Test
{
  std::vector<Tbuf_entry> ring = std::vector<Tbuf_entry>(64);
  Tbuf_status status{};

  void SetUp() override
  {
    Ipc_env::Test::SetUp();
    run(thread(ta));
    fake_kip()->set_clock_us(0x123456789ULL);
    Tbuf::setup(ring.data(), 64, &status);
  }
  void TearDown() override
  {
    Log_point_fake::reset();
    Ipc_env::Test::TearDown();
  }
};

// A log point that is off writes nothing; on, it writes the common head,
// its payload, and nothing left over from the slot's last entry.
TEST_F(Exec_trace_test, ALogPointWritesItsEntryOnlyWhileOn)
{
  Rcu_item item;
  Exec_trace::rcu_call(&item, &item);
  EXPECT_EQ(Tbuf::counter(), 0u);

  for (Tbuf_entry &e : ring)
    for (Mword &w : e.payload)
      w = 0xdead;
  Log_point_fake::set("Rcu call", 23);
  Exec_trace::rcu_call(&item, reinterpret_cast<void const *>(0x4000));
  ASSERT_EQ(Tbuf::counter(), 1u);
  Tbuf_entry const *e = Tbuf::lookup(0);
  EXPECT_EQ(e->number, 0u);
  EXPECT_EQ(e->type, 23u);
  EXPECT_EQ(e->cpu, current_cpu());
  EXPECT_EQ(e->ctx, reinterpret_cast<Mword>(current()));
  EXPECT_EQ(e->kclock, 0x23456789u);
  EXPECT_NE(e->ip, 0u);
  Exec_trace::Rcu_rec const *r = e->data<Exec_trace::Rcu_rec>();
  EXPECT_EQ(r->cpu, current_cpu());
  EXPECT_EQ(r->item, reinterpret_cast<Mword>(&item));
  EXPECT_EQ(r->cb, 0x4000u);
  EXPECT_EQ(r->event, 0);
  for (unsigned i = 4; i < Tbuf_entry::Payload_words; ++i)
    EXPECT_EQ(e->payload[i], 0u) << i;
}

// A switch folded into a test of the short way makes the test fail while
// its event is on, and changes nothing while it is off.
TEST_F(Exec_trace_test, FoldedSwitchesSendTheShortWaysTheLongWay)
{
  EXPECT_FALSE(Exec_trace::context_switch_gate(0));
  EXPECT_FALSE(Exec_trace::gate_invoke_gate(0));
  EXPECT_TRUE(Exec_trace::gate_invoke_gate(0x10));
  Log_point_fake::set("Context switch", 9);
  Log_point_fake::set("IPC Gate invoke", 15);
  EXPECT_TRUE(Exec_trace::context_switch_gate(0));
  EXPECT_TRUE(Exec_trace::gate_invoke_gate(0));
  EXPECT_EQ(Tbuf::counter(), 0u);
}

}
