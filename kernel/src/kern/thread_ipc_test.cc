/*
 * Checks the IPC code from the bottom up: first the pure functions for timeouts and fault words,
 * then the transfer of one message, then whole send and receive operations, and last page-fault
 * and exception IPC on top of them. Threads do not run on their own here. When the kernel code
 * switches threads, a hook in the test plays the thread switched to, so the partner's operation
 * nests inside the one that blocked. A hook therefore keeps flags or a step count to know which
 * switch it sees. Results are read from the entry frames (tag in r[0], label in r[4]), the UTCBs
 * and the thread states.
 */
#include "thread.h"

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zv/cap_selector.h>
#include <zv/fpage.h>
#include <zv/ipc_error.h>
#include <zv/ipc_timeout.h>
#include <zv/msg_tag.h>

#include "ipc_env.h"
#include "ipc_gate.h"
#include "kip.h"

namespace {

using Zv::Ipc_error;
using Zv::Msg_tag;

// One word carries both timeouts, receive in the low 16 bits and send in the high 16: a zero
// timeout is 0x400 for the receive and 0x400 << 16 = 0x04000000 for the send. A half that is 0
// waits without limit.
enum : Mword { Never = 0, Zero = 0x400, Send_zero = 0x04000000, Rcv_zero = 0x400 };

// ------------------------------------------------------------- timeouts

struct Expiry_case
{
  Mword word;
  // In the table the phase matters only for an absolute deadline already reached: at clock 1000 a
  // receive until 1000 has expired, while a send until 999 is still armed.
  bool receive;
  Unsigned64 deadline;                 // in BR56/BR57 for absolute words
  Thread::Ipc_expiry kind;
  // Compared only when the kind is Ipc_armed; the other rows hold 0 as a filler.
  Unsigned64 at;
};

struct Ipc_timeout_expiry : testing::TestWithParam<Expiry_case> {};

TEST_P(Ipc_timeout_expiry, AgainstTheClock)
{
  Expiry_case const &c = GetParam();
  Zv::Utcb u{};
  // The 64-bit deadline is split over two 32-bit buffer registers, low half first. Relative words
  // do not need it, and their rows leave it 0.
  u.buffers[56] = Mword(c.deadline);
  u.buffers[57] = Mword(c.deadline >> 32);
  Unsigned64 at = 0;
  // The clock stands at 1000, and a relative timeout is added to it.
  EXPECT_EQ(Thread::ipc_timeout_expiry(c.word, c.receive, 1000, &u, &at), c.kind);
  if (c.kind == Thread::Ipc_armed)
    {
      EXPECT_EQ(at, c.at);
    }
}

// The low ten bits are the mantissa, the next five the exponent, and bit 15 marks an absolute
// time. So 0x401 is 1 << 1, due at 1002, and 0x7fff is 0x3ff << 31. Mantissa 0 means expired at
// once, except that the word 0 means never. An absolute deadline of 0 has expired in both phases.
INSTANTIATE_TEST_SUITE_P(Table, Ipc_timeout_expiry, testing::Values(
  Expiry_case{0, true, 0, Thread::Ipc_never, 0},
  Expiry_case{0, false, 0, Thread::Ipc_never, 0},
  Expiry_case{0x400, true, 0, Thread::Ipc_expired, 0},
  Expiry_case{0x400, false, 0, Thread::Ipc_expired, 0},
  Expiry_case{0x800, true, 0, Thread::Ipc_expired, 0},          // mantissa 0
  Expiry_case{0x401, true, 0, Thread::Ipc_armed, 1002},         // 1 << 1
  Expiry_case{0x7fff, false, 0, Thread::Ipc_armed, 1000 + (Unsigned64(0x3ff) << 31)},
  // Absolute, BR56/BR57 (bits 0-5 all set).
  Expiry_case{0x803f, true, 0x100000000ULL, Thread::Ipc_armed, 0x100000000ULL},
  Expiry_case{0x803f, true, 1000, Thread::Ipc_expired, 0},
  Expiry_case{0x803f, false, 999, Thread::Ipc_armed, 999},      // fires at the next run
  Expiry_case{0x803f, false, 0, Thread::Ipc_expired, 0},
  Expiry_case{0x803f, true, 0, Thread::Ipc_expired, 0}));

// ------------------------------------------------------- fault messages

struct Pf_word_case
{
  Address pfa;
  // The exception class starts at bit 26: 0x24 is a data abort and 0x20 an instruction fetch
  // abort, both from a lower exception level. Bit 6 marks a write, and the low bits hold the fault
  // status.
  Mword hsr;
  Mword word;
};

struct Page_fault_word : testing::TestWithParam<Pf_word_case> {};

TEST_P(Page_fault_word, AddressWithKindBits)
{
  EXPECT_EQ(Thread::page_fault_word(GetParam().pfa, GetParam().hsr), GetParam().word);
}

// The low three address bits give way to the kind of fault: 1 for a translation fault, 2 for a
// write, 4 for an instruction fetch. A write that misses at 0x12345 gives 0x12340 | 2 | 1 =
// 0x12343; a fetch that misses at 0x8007 gives 0x8000 | 4 | 1 = 0x8005.
INSTANTIATE_TEST_SUITE_P(Table, Page_fault_word, testing::Values(
  // Data abort, write, translation fault level 3.
  Pf_word_case{0x12345, 0x24UL << 26 | 1 << 6 | 0x07, 0x12343},
  // Data abort, read, permission fault.
  Pf_word_case{0x12345, 0x24UL << 26 | 0x0f, 0x12340},
  // Instruction fetch, permission fault.
  Pf_word_case{0x8000, 0x20UL << 26 | 0x0f, 0x8004},
  // Instruction fetch, translation fault level 1.
  Pf_word_case{0x8007, 0x20UL << 26 | 0x05, 0x8005}));

struct Pf_result_case
{
  Mword reply;
  // Counts only when the reply tag carries the error flag 0x8000; otherwise the label of the reply
  // decides.
  Mword error;
  Mword hsr;
  bool canceled;
  bool resolved;
};

struct Page_fault_result : testing::TestWithParam<Pf_result_case> {};

TEST_P(Page_fault_result, ResolvedOrNot)
{
  Pf_result_case const &c = GetParam();
  EXPECT_EQ(Thread::page_fault_resolved(Msg_tag(c.reply), c.error, c.hsr, c.canceled),
            c.resolved);
}

// A timeout in either phase still counts as resolved. A pager that does not exist does not, unless
// the thread was canceled or the fault has class 0x25, a data abort taken without a change of
// exception level.
INSTANTIATE_TEST_SUITE_P(Table, Page_fault_result, testing::Values(
  Pf_result_case{0, 0, 0x24UL << 26, false, true},               // label 0
  Pf_result_case{0xffff0000, 0, 0x24UL << 26, false, false},     // label -1: refused
  Pf_result_case{0x8000, Ipc_error::Rcv_timeout, 0x24UL << 26, false, true},
  Pf_result_case{0x8000, Ipc_error::Snd_timeout, 0x24UL << 26, false, true},
  Pf_result_case{0x8000, Ipc_error::Snd_not_existent, 0x24UL << 26, false, false},
  Pf_result_case{0x8000, Ipc_error::Snd_not_existent, 0x24UL << 26, true, true},
  Pf_result_case{0x8000, Ipc_error::Snd_not_existent, 0x25UL << 26, false, true}));

// ------------------------------------------------------------- transfer

struct Transfer_test : Ipc_env::Test
{
  // The two threads live in different tasks, so a mapped capability has to show up in the other
  // task's table. Tests for the case of one shared task create a further thread.
  Thread *s = nullptr, *r = nullptr;
  Zv::Utcb *su = nullptr, *ru = nullptr;

  void SetUp() override
  {
    Ipc_env::Test::SetUp();
    s = thread(ta);
    r = thread(tb);
    su = s->access_utcb();
    ru = r->access_utcb();
    run(s);
  }
};

TEST_F(Transfer_test, UntypedWordsUpToMr62)
{
  for (unsigned i = 0; i < Zv::Utcb::Max_words; ++i)
    su->values[i] = 0x1000 + i;
  // 63 untyped words are the full load, MR0 to MR62.
  EXPECT_TRUE(s->transfer_msg(Msg_tag(0, 63, 0, 0), r, 3, false));
  for (unsigned i = 0; i < Zv::Utcb::Max_words; ++i)
    EXPECT_EQ(ru->values[i], 0x1000 + i) << i;
  EXPECT_EQ(ru->_no_role, 0u);

  // The sender still holds 0x1003 in this word, so a copy that ran past the three words of the
  // next tag would overwrite the 0.
  ru->values[3] = 0;
  EXPECT_TRUE(s->transfer_msg(Msg_tag(0, 3, 0, 0), r, 3, false));
  EXPECT_EQ(ru->values[2], 0x1002u);
  EXPECT_EQ(ru->values[3], 0u);
}

// Items against receive buffers: the outcome, both error words and the
// received item's first word.
struct Item_case
{
  char const *what;
  unsigned words, items;
  // An item takes two message words. An empty list leaves the sender's words as they are, which
  // the cases below use for void items.
  std::vector<Mword> send;             // the item words, from MR[words] on
  Mword buf_desc;
  std::vector<Mword> buffers;          // BR0 on
  bool ok;
  // The first word as the kernel rewrites it for the receiver, which tells what became of the
  // item.
  Mword rcv_item0;                     // R's MR[words] afterwards (ok only)
};

struct Transfer_items : Transfer_test, testing::WithParamInterface<Item_case> {};

TEST_P(Transfer_items, Decoding)
{
  Item_case const &c = GetParam();
  for (unsigned i = 0; i < c.send.size(); ++i)
    su->values[c.words + i] = c.send[i];
  ru->buf_desc = c.buf_desc;
  for (unsigned i = 0; i < c.buffers.size(); ++i)
    ru->buffers[i] = c.buffers[i];
  // Cleared first, so that a 0 after a good transfer and a code after a failed one both come from
  // this transfer.
  su->error = ru->error = 0;

  EXPECT_EQ(s->transfer_msg(Msg_tag(0, c.words, c.items, 0), r, 3, false), c.ok) << c.what;
  if (c.ok)
    {
      EXPECT_EQ(su->error, 0u) << c.what;
      EXPECT_EQ(ru->error, 0u) << c.what;
      EXPECT_EQ(ru->values[c.words], c.rcv_item0) << c.what;
    }
  else
    {
      // A failed transfer is reported to both sides, each with its own code. That holds for a
      // malformed item of the sender as well as for a missing buffer of the receiver.
      EXPECT_EQ(su->error, Mword(Ipc_error::Snd_overflow)) << c.what;
      EXPECT_EQ(ru->error, Mword(Ipc_error::Rcv_overflow)) << c.what;
    }
}

constexpr Mword Obj_fp = 0x5000 | 3 << 4 | 7;      // capability slot 5, order 0, RWS
// Slot 9, order 0: a window of one slot, given without rights.
constexpr Mword Obj_window = 0x9000 | 3 << 4;

// Items must end by MR62. After 61 words one item fills MR61 and MR62 and fits, after 62 words it
// would need MR63; 31 items take 62 words, 32 take 64. In a received item the type of the flexpage
// appears in bits 4 and 5, hence the 3 << 4 in the last row.
INSTANTIATE_TEST_SUITE_P(Table, Transfer_items, testing::Values(
  Item_case{"void item", 61, 1, {0, 0x1234}, 0, {}, true, 0},
  Item_case{"item at MR62/MR63", 62, 1, {8, Obj_fp}, 0, {8, Obj_window}, false, 0},
  Item_case{"control without the map bit", 0, 1, {1, Obj_fp}, 0, {8, Obj_window}, false, 0},
  Item_case{"flexpage type 0", 0, 1, {8, 0x5000}, 0, {8, Obj_window}, false, 0},
  Item_case{"no buffer of the kind", 0, 1, {8, Obj_fp}, 5 << 10, {8, Obj_window}, false, 0},
  Item_case{"buffer without the map bit", 0, 1, {8, Obj_fp}, 0, {2, Obj_window}, false, 0},
  Item_case{"32 void items pass MR62", 0, 32, {}, 0, {}, false, 0},
  Item_case{"31 void items fit", 0, 31, {}, 0, {}, true, 0},
  // An empty source slot: bit 1 says that nothing was mapped.
  Item_case{"nothing to map", 0, 1, {8 | ZV_ITEM_CONT, Obj_fp}, 0, {8, Obj_window}, true,
            8 | ZV_ITEM_CONT | 3 << 4 | 2}));

TEST_F(Transfer_test, ObjectItemMapsTheCapability)
{
  auto *o = new Task_env::Obj("sent");
  ASSERT_TRUE(give(o, ta, 5));
  su->values[0] = 8;
  su->values[1] = Obj_fp;
  ru->buf_desc = 0;
  ru->buffers[0] = 8;
  ru->buffers[1] = Obj_window;
  EXPECT_TRUE(s->transfer_msg(Msg_tag(0, 0, 1, 0), r, 3, false));
  // The window 0x9000 names slot 9 (0x9000 >> 12), and an item of order 0 lands right there.
  EXPECT_EQ(cap(tb, 9).obj, o);
}

TEST_F(Transfer_test, ItemsWithoutContinuationNeedOneBufferEach)
{
  auto *o = new Task_env::Obj("sent");
  ASSERT_TRUE(give(o, ta, 5));
  for (unsigned i = 0; i < 3; ++i)
    {
      su->values[2 * i] = 8;
      su->values[2 * i + 1] = Obj_fp;
    }
  // One single-slot buffer: the second item finds none.
  ru->buf_desc = 0;
  // The single-slot form packs the window into the first word, so buffers[1] is already the next
  // buffer, and its 0 offers nothing to the second item.
  ru->buffers[0] = 0x9000 | ZV_RCV_ITEM_SINGLE_CAP;
  ru->buffers[1] = 0;
  EXPECT_FALSE(s->transfer_msg(Msg_tag(0, 0, 3, 0), r, 3, false));
  EXPECT_EQ(su->error, Mword(Ipc_error::Snd_overflow));
  // Items before the failing one stay mapped.
  EXPECT_EQ(cap(tb, 9).obj, o);

  // With the continuation bit on the first two, one window takes all.
  su->values[0] = su->values[2] = 8 | ZV_ITEM_CONT;
  EXPECT_TRUE(s->transfer_msg(Msg_tag(0, 0, 3, 0), r, 3, false));
}

TEST_F(Transfer_test, LocalIdInTheSameSpace)
{
  Thread *r2 = thread(ta);
  Zv::Utcb *u2 = r2->access_utcb();
  su->values[0] = 8;
  su->values[1] = Obj_fp;
  u2->buf_desc = 0;
  u2->buffers[0] = 8 | 4;                             // a local id is welcome
  u2->buffers[1] = Obj_window;
  EXPECT_TRUE(s->transfer_msg(Msg_tag(0, 0, 1, 0), r2, 3, false));
  // The 6 in the low bits says that the second word is the sender's own flexpage. Both threads use
  // the same capability table, so slot 5 means the same to the receiver and nothing needs mapping.
  EXPECT_EQ(u2->values[0], 8u | 3 << 4 | 6);
  EXPECT_EQ(u2->values[1], Obj_fp);
}

TEST_F(Transfer_test, GateOfTheReceiversTaskArrivesAsItsLabel)
{
  Ipc_gate *g = Ipc_gate::create(&quota, r, 0x40);
  ASSERT_TRUE(g);
  ASSERT_TRUE(give(g, ta, 5));
  su->values[0] = 8;
  su->values[1] = Obj_fp;
  ru->buf_desc = 0;
  ru->buffers[0] = 8 | 4;
  ru->buffers[1] = Obj_window;
  EXPECT_TRUE(s->transfer_msg(Msg_tag(0, 0, 1, 0), r, 3, false));
  // Here the low bits are 4: the second word is a label. It is the gate's label 0x40 with the
  // rights 3 in its low bits, so 0x43, and slot 9 stays empty.
  EXPECT_EQ(ru->values[0], 8u | 3 << 4 | 4);
  EXPECT_EQ(ru->values[1], 0x43u);
  EXPECT_EQ(cap(tb, 9).obj, nullptr);

  // Another task's receiver gets the capability.
  Thread *r2 = thread(ta);
  Zv::Utcb *u2 = r2->access_utcb();
  Thread *s2 = thread(tb);
  // The gate belongs to a thread of tb, so a receiver in ta cannot get the label even though its
  // buffer allows it. The sender has to hold the gate in its own task first.
  give(g, tb, 5);
  s2->access_utcb()->values[0] = 8;
  s2->access_utcb()->values[1] = Obj_fp;
  u2->buf_desc = 0;
  u2->buffers[0] = 8 | 4;
  u2->buffers[1] = Obj_window;
  // The transfer is made by the running thread, and SetUp left s running.
  run(s2);
  EXPECT_TRUE(s2->transfer_msg(Msg_tag(0, 0, 1, 0), r2, 3, false));
  EXPECT_EQ(u2->values[0], 8u | 3 << 4);
  // Without the server right in the map item: the plain face.
  Kobject_interface *got = cap(ta, 9).obj;
  // The slot holds another interface pointer to the same gate, so comparing it with g directly
  // fails; Ipc_gate::from leads back to the gate.
  EXPECT_NE(got, g);
  EXPECT_EQ(Ipc_gate::from(got), g);
}

// ------------------------------------------------------------ IPC core

struct Ipc_core_test : Ipc_env::Test
{
  // Equal priorities and different tasks. Neither runs after SetUp; each test picks the one that
  // starts.
  Thread *s = nullptr, *r = nullptr;

  void SetUp() override
  {
    Ipc_env::Test::SetUp();
    s = thread(ta, 3);
    r = thread(tb, 3);
  }
};

// Busy also when r runs as a vCPU: no thread has a vCPU state area that
// could take the message in an upcall.
TEST_F(Ipc_core_test, SendWithZeroTimeoutToABusyThreadFails)
{
  run(s);
  // A vCPU with its interrupts off takes no upcall.
  Zv::Vcpu_state area{};
  // The area is a local variable, so r has to drop the pointer before the test returns.
  r->set_vcpu_state(reinterpret_cast<Address>(&area));
  for (Mword vcpu : {Mword(0), Mword(Thread_vcpu_enabled)})
    {
      SCOPED_TRACE(vcpu);
      r->state_add(vcpu);
      Kernel_entry_frame *f = frame(s, Msg_tag(0, 1, 0, 0), Send_zero);
      s->ipc_send_receive(Msg_tag(f->r[0]), 0, r, false, nullptr, Send_zero, f, 3);
      // A failed send returns the bare error flag: the word count of the tag that was sent is
      // gone.
      EXPECT_EQ(f->r[0], Mword(Msg_tag::Error));
      EXPECT_EQ(s->access_utcb()->error, Mword(Ipc_error::Snd_timeout));
      // A zero timeout must not leave the sender queued, or the receiver could later take a
      // message whose sender has already given up.
      EXPECT_FALSE(s->in_sender_list());
      EXPECT_TRUE(r->sender_list()->empty());
      EXPECT_EQ(s->state() & Thread::Ipc_state_bits, 0u);
    }
  r->state_del(Thread_vcpu_enabled);
  r->set_vcpu_state(0);
}

TEST_F(Ipc_core_test, SendToADeadThreadFails)
{
  run(s);
  r->state_add(Thread_dead);
  Kernel_entry_frame *f = frame(s, Msg_tag(0, 1, 0, 0));
  // Neither phase has a timeout, so the call would block for good if the dead state went
  // unnoticed. The code is that of the send phase: after a failed send the receive is not tried.
  s->ipc_send_receive(Msg_tag(f->r[0]), 0, r, true, r, Never, f, 3);
  EXPECT_EQ(f->r[0], Mword(Msg_tag::Error));
  EXPECT_EQ(s->access_utcb()->error, Mword(Ipc_error::Snd_not_existent));
}

TEST_F(Ipc_core_test, ReceiveWithZeroTimeoutAndNoSenderFails)
{
  run(r);
  Kernel_entry_frame *f = frame(r, Msg_tag(0, 0, 0, 0), Rcv_zero);
  r->ipc_send_receive(Msg_tag(f->r[0]), 0, nullptr, true, nullptr, Rcv_zero, f, 3);
  EXPECT_EQ(f->r[0], Mword(Msg_tag::Error));
  EXPECT_EQ(r->access_utcb()->error, Mword(Ipc_error::Rcv_timeout));
  EXPECT_EQ(r->state() & Thread::Ipc_state_bits, 0u);
  EXPECT_TRUE(r->state() & Thread_ready);
}

// r waits openly; s, running when r blocks, sends and switches to r.
TEST_F(Ipc_core_test, OpenWaitTakesASendAndTheCallerLabel)
{
  run(r);
  Kernel_entry_frame *rf = frame(r, Msg_tag(), Never);
  s->access_utcb()->values[0] = 0xabc;
  // Sampled inside the hook because the capability is gone again by the time r's receive returns.
  Mword reply_seen = 0;
  bool sent = false;
  Sim::on_switch = [&](Context *, Context *to) {
    if (to == r && sent && !reply_seen)
      // s wakes r before its own receive gives up.
      reply_seen = r->reply_partner();
    if (to != s || sent)
      return;
    // Set before the send, since the switches made by the send enter this hook again.
    sent = true;
    Kernel_entry_frame *sf = frame(s, Msg_tag(0x33, 1, 0, 0), Rcv_zero);
    // A call whose receive gives up at once: r is woken by priority.
    s->ipc_send_receive(Msg_tag(sf->r[0]), 0x40, r, true, r, Rcv_zero, sf, 3);
    EXPECT_EQ(s->access_utcb()->error, Mword(Ipc_error::Rcv_timeout));
  };
  r->ipc_send_receive(Msg_tag(rf->r[0]), 0, nullptr, true, nullptr, Never, rf, 3);

  EXPECT_EQ(rf->r[0], Msg_tag(0x33, 1, 0, 0).raw());
  EXPECT_EQ(rf->r[4], 0x40u);
  EXPECT_EQ(r->access_utcb()->values[0], 0xabcu);
  // The call gave r the reply capability; s's failed receive took it back.
  EXPECT_EQ(reply_seen, reinterpret_cast<Mword>(s) | 3);
  EXPECT_EQ(r->reply_partner(), 0u);
  EXPECT_EQ(r->state() & Thread::Ipc_state_bits, 0u);
  EXPECT_EQ(s->state() & Thread::Ipc_state_bits, 0u);
}

// s calls r, which is busy; r's open receive then takes the queued s, and
// at that very moment s's send timeout fires. The message is delivered,
// so s must wait for the answer instead of reporting a receive timeout.
TEST_F(Ipc_core_test, SendTimeoutAtDeliveryStillAwaitsTheReply)
{
  run(s);
  // The word in the frame has the longest relative send timeout and no receive timeout.
  Kernel_entry_frame *sf = frame(s, Msg_tag(0, 1, 0, 0), 0x7fff0000);
  s->access_utcb()->values[0] = 0x51;
  unsigned step = 0;
  Sim::on_switch = [&](Context *, Context *to) {
    if (to != r)
      return;
    if (step == 0)
      {
        ++step;
        EXPECT_TRUE(s->in_sender_list());
        // The timer's expiry, before anyone takes s off the list.
        s->state_add(Thread_ready | Thread_timeout);
        Kernel_entry_frame *rf = frame(r, Msg_tag(), Never);
        r->ipc_send_receive(Msg_tag(), 0, nullptr, true, nullptr, Never, rf, 3);
        EXPECT_EQ(r->access_utcb()->values[0], 0x51u);
        EXPECT_EQ(r->reply_partner(), reinterpret_cast<Mword>(s) | 3);
      }
    else if (step == 1)
      {
        ++step;
        // The answer through the reply capability.
        r->access_utcb()->values[0] = 0x52;
        Kernel_entry_frame *rf = frame(r, Msg_tag(7, 1, 0, 0), Send_zero);
        // With a zero send timeout the answer gets through only if s already waits for r, so its
        // success shows that s went on to the receive phase.
        r->ipc_send_receive(Msg_tag(rf->r[0]), 0, s, false, nullptr, Send_zero, rf, 3);
        EXPECT_EQ(rf->r[0], Msg_tag(7, 1, 0, 0).raw());
      }
  };
  // No send timeout is armed in the test: the hook plays its expiry.
  s->ipc_send_receive(Msg_tag(sf->r[0]), 0, r, true, r, Never, sf, 3);

  // Both steps must have run; otherwise the expectations inside the hook were skipped.
  EXPECT_EQ(step, 2u);
  EXPECT_EQ(sf->r[0], Msg_tag(7, 1, 0, 0).raw());
  EXPECT_EQ(s->access_utcb()->values[0], 0x52u);
  EXPECT_EQ(s->state() & Thread::Ipc_state_bits, 0u);
}

// A transfer that fails leaves the receiver with the flagged tag, woken:
// it must not stay held for a message that never comes.
TEST_F(Ipc_core_test, FailedTransferWakesTheReceiver)
{
  run(r);
  Kernel_entry_frame *rf = frame(r, Msg_tag(), Zv::Ipc_timeout_word::never().raw());
  Msg_tag const bad(0, 62, 1, 0);                      // the item would reach MR63
  on_first_switch_to(s, [&] {
    Kernel_entry_frame *sf = frame(s, bad, Send_zero);
    s->ipc_send_receive(bad, 0, r, false, nullptr, Send_zero, sf, 3);
    EXPECT_EQ(sf->r[0], Mword(Msg_tag::Error));
    EXPECT_EQ(s->access_utcb()->error, Mword(Ipc_error::Snd_overflow));
  });
  r->ipc_send_receive(Msg_tag(), 0, nullptr, true, nullptr, Never, rf, 3);
  // The receiver gets the tag of the failed message with the error flag added, not the tag its
  // frame held before.
  EXPECT_EQ(rf->r[0], bad.raw() | Msg_tag::Error);
  EXPECT_EQ(r->access_utcb()->error, Mword(Ipc_error::Rcv_overflow));
  EXPECT_TRUE(r->state() & Thread_ready);
  EXPECT_EQ(r->state() & Thread::Ipc_state_bits, 0u);
}

TEST_F(Ipc_core_test, QueuedSenderIsTakenByAZeroTimeoutReceive)
{
  run(s);
  Kernel_entry_frame *sf = frame(s, Msg_tag(0, 1, 0, 0));
  Kernel_entry_frame *rf = frame(r, Msg_tag(), Rcv_zero);
  on_first_switch_to(r, [&] {
    r->ipc_send_receive(Msg_tag(), 0, nullptr, true, nullptr, Rcv_zero, rf, 3);
  });
  s->ipc_send_receive(Msg_tag(sf->r[0]), 5, r, false, nullptr, Never, sf, 3);
  // A successful send without a receive phase leaves the sender's tag as it was.
  EXPECT_EQ(sf->r[0], Msg_tag(0, 1, 0, 0).raw());
  EXPECT_EQ(rf->r[0], Msg_tag(0, 1, 0, 0).raw());
  EXPECT_EQ(rf->r[4], 5u);
  EXPECT_FALSE(s->in_sender_list());
}

TEST_F(Ipc_core_test, DyingReceiverDropsItsSenders)
{
  run(s);
  Kernel_entry_frame *sf = frame(s, Msg_tag(0, 1, 0, 0));
  // Aborting r's IPC has to empty its queue: s has no timeout, and nobody else would wake it.
  on_first_switch_to(r, [&] { r->abort_ipc(); });
  s->ipc_send_receive(Msg_tag(sf->r[0]), 0, r, true, r, Never, sf, 3);
  EXPECT_EQ(sf->r[0], Mword(Msg_tag::Error));
  EXPECT_EQ(s->access_utcb()->error, Mword(Ipc_error::Snd_canceled));
  EXPECT_FALSE(s->in_sender_list());
  EXPECT_EQ(s->state() & Thread::Ipc_state_bits, 0u);
}

struct End_case
{
  Mword bits;                          // what the canceler or the timer sets
  // The code for the send phase; the receive test adds Receive_phase to it.
  Mword error;
};

struct Ipc_core_ends : Ipc_core_test, testing::WithParamInterface<End_case> {};

TEST_P(Ipc_core_ends, QueuedSenderGivesUp)
{
  run(s);
  Kernel_entry_frame *sf = frame(s, Msg_tag(0, 1, 0, 0));
  // Plays the canceler or the timer while s sleeps in r's queue. Taking itself off the queue is
  // then up to s.
  on_first_switch_to(r, [&] { s->state_add(Thread_ready | GetParam().bits); });
  s->ipc_send_receive(Msg_tag(sf->r[0]), 0, r, false, nullptr, Never, sf, 3);
  EXPECT_EQ(sf->r[0], Mword(Msg_tag::Error));
  EXPECT_EQ(s->access_utcb()->error, GetParam().error);
  EXPECT_FALSE(s->in_sender_list());
  EXPECT_TRUE(r->sender_list()->empty());
  EXPECT_EQ(s->state() & Thread::Ipc_state_bits, 0u);
}

TEST_P(Ipc_core_ends, WaitingReceiverGivesUp)
{
  run(r);
  Kernel_entry_frame *rf = frame(r, Msg_tag(0x1234), Never);
  on_first_switch_to(s, [&] { r->state_add(Thread_ready | GetParam().bits); });
  r->ipc_send_receive(Msg_tag(), 0, nullptr, true, nullptr, Never, rf, 3);
  // No message came, so the tag in the frame stays and only gains the flag: 0x1234 | 0x8000 =
  // 0x9234.
  EXPECT_EQ(rf->r[0], 0x1234u | Msg_tag::Error);
  EXPECT_EQ(r->access_utcb()->error, GetParam().error | Ipc_error::Receive_phase);
  EXPECT_EQ(r->state() & Thread::Ipc_state_bits, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, Ipc_core_ends, testing::Values(
  End_case{Thread_cancel, Ipc_error::Snd_canceled},
  End_case{Thread_timeout, Ipc_error::Snd_timeout}));

TEST(Sender_label_rules, FirstMatchingRuleApplies)
{
  // A rule holds a mask and a value to match, then the bits to clear and the bits to set. 0x13 &
  // 0xf0 is 0x10, so the first rule gives 0x1, and the second, which matches any label, is not
  // applied on top (that would give 0x3). 0x24 fails the first and gets 0x24 | 0x2 = 0x26. With no
  // match the label stays.
  Sender::Label_rule const rules[] = {{0xf0, 0x10, 0xff, 0x1}, {0, 0, 0, 0x2}};
  EXPECT_EQ(Sender::apply_rules(0x13, rules, 2), 0x1u);
  EXPECT_EQ(Sender::apply_rules(0x24, rules, 2), 0x26u);
  EXPECT_EQ(Sender::apply_rules(0x24, rules, 1), 0x24u);
  EXPECT_EQ(Sender::apply_rules(0x24, rules, 0), 0x24u);
}

}

// ----------------------------------------------- page-fault and exception IPC

namespace {

struct Fault_ipc_test : Ipc_env::Test
{
  Thread *t = nullptr, *handler = nullptr;
  // Slots in the task of t, where the pager and the exception handler are looked up. Both hold the
  // same thread.
  enum : Mword { Pager_slot = 4, Handler_slot = 5 };

  void SetUp() override
  {
    Ipc_env::Test::SetUp();
    t = thread(ta, 3);
    handler = thread(tb, 3);
    ASSERT_TRUE(give(handler, ta, Pager_slot));
    ASSERT_TRUE(give(handler, ta, Handler_slot));
    t->set_pager(Pager_slot);
    t->set_exc_handler(Handler_slot);
  }

  // The handler waits openly; when t's call wakes it, answer() runs as
  // the handler and its reply goes back to t.
  void serve(std::function<void()> fault, std::function<void(Kernel_entry_frame *)> answer)
  {
    run(handler);
    Kernel_entry_frame *hf = frame(handler, Msg_tag());
    // Each flag is set before its step runs, because the IPC inside the step switches threads and
    // enters the hook again.
    bool faulted = false, answered = false;
    Sim::on_switch = [&](Context *, Context *to) {
      if (to == t && !faulted)
        {
          faulted = true;
          fault();
        }
      else if (to == handler && faulted && !answered)
        {
          answered = true;
          answer(hf);
          // MR62 serves as a mailbox: answer() leaves the reply tag there. The replies used here
          // are at most 22 words long, so it is not part of the message.
          Msg_tag const reply(handler->access_utcb()->values[62]);
          // 0x04000000 is a zero send timeout, so the reply arrives only if t already waits for
          // it.
          Kernel_entry_frame *rf = frame(handler, reply, 0x04000000);
          handler->ipc_send_receive(reply, 0, t, false, nullptr, 0x04000000, rf, 3);
        }
    };
    handler->ipc_send_receive(Msg_tag(), 0, nullptr, true, nullptr, 0, hf, 3);
    // Guards the expectations inside answer(), which would be skipped silently if the fault never
    // reached the handler.
    EXPECT_TRUE(answered);
  }
};

struct Pager_case
{
  Mword reply;
  bool resolved;
};

struct Page_fault_ipc : Fault_ipc_test, testing::WithParamInterface<Pager_case> {};

TEST_P(Page_fault_ipc, CallsThePager)
{
  Zv::Utcb *u = t->access_utcb();
  // Marks to find again afterwards. A fault can strike while user code is filling its UTCB, so the
  // kernel's own message must not be left there.
  u->values[0] = 0x1111;
  u->values[1] = 0x2222;
  u->buf_desc = 0x21;
  u->buffers[0] = 0x33;
  t->regs()->pc = 0x8888;
  bool resolved = false;
  serve([&] { resolved = t->send_page_fault_ipc(Pager_slot, 0x12345, 0x24UL << 26 | 1 << 6 | 7); },
        [&](Kernel_entry_frame *hf) {
          EXPECT_EQ(hf->r[0], Msg_tag(-2, 2, 0, 0).raw());
          EXPECT_EQ(handler->access_utcb()->values[0], 0x12343u);
          EXPECT_EQ(handler->access_utcb()->values[1], 0x8888u);
          // The fault call offers the whole space.
          EXPECT_EQ(u->buf_desc, 0x1000000u);
          EXPECT_EQ(u->buffers[0], 8u);
          // 0xfc0 is 63 << 6, a flexpage of order 63 at address 0 with its type bits 0.
          EXPECT_EQ(u->buffers[1], 0xfc0u);
          handler->access_utcb()->values[62] = GetParam().reply;
        });
  EXPECT_EQ(resolved, GetParam().resolved);
  // The call leaves the thread's UTCB as it was.
  EXPECT_EQ(u->values[0], 0x1111u);
  EXPECT_EQ(u->values[1], 0x2222u);
  EXPECT_EQ(u->buf_desc, 0x21u);
  EXPECT_EQ(u->buffers[0], 0x33u);
  EXPECT_EQ(t->state() & Thread::Ipc_state_bits, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, Page_fault_ipc, testing::Values(
  Pager_case{Msg_tag(0, 0, 0, 0).raw(), true},
  Pager_case{Msg_tag(-1, 0, 0, 0).raw(), false}));

TEST_F(Fault_ipc_test, InvalidPagerKillsTheThread)
{
  run(t);
  testing::internal::CaptureStdout();
  // True although nothing was resolved: the thread is killed, and the fault needs no further
  // handling. Slot 77 is the 4d in the warning, and 0x24 << 26 its error code 90000000.
  EXPECT_TRUE(t->send_page_fault_ipc(77, 0x5000, 0x24UL << 26));
  std::string const out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, testing::HasSubstr("Warning: CPU0: Pager of "));
  EXPECT_THAT(out, testing::HasSubstr("is invalid (pfa=00005000, errorcode=90000000) to 4d"));
  EXPECT_TRUE(t->is_killed());
}

struct Exc_reply_case
{
  unsigned words;
  Mword psr;                           // MR19 of the reply
  Mword frame_psr;                     // the frame's psr afterwards
  Mword r0;                            // the frame's r0 afterwards
};

struct Exception_ipc : Fault_ipc_test, testing::WithParamInterface<Exc_reply_case> {};

TEST_P(Exception_ipc, StateOutAndBack)
{
  Kernel_entry_frame *f = t->regs();
  f->pfa = 0xa0;
  f->error = 0x10UL << 26;
  // Distinct values show where each register lands: r0 to r12 go to MR2 to MR14, so r12 = 0x10c is
  // found in MR14.
  for (unsigned i = 0; i < 13; ++i)
    f->r[i] = 0x100 + i;
  f->usp = 0x7000;
  f->pc = 0x4444;
  f->psr = 0x10;
  t->set_user_tp(0, 0x55);
  serve([&] {
          t->state_add(Thread_exc_in_progress);
          EXPECT_TRUE(t->send_exception_ipc(handler, f, 3));
        },
        [&](Kernel_entry_frame *hf) {
          Zv::Utcb *hu = handler->access_utcb();
          // Label -5 (0xfffb) in the upper half; the low six bits, 0x16, count 22 words.
          EXPECT_EQ(hf->r[0], 0xfffb1016u);
          EXPECT_EQ(hu->values[0], 0xa0u);
          EXPECT_EQ(hu->values[1], 0x10UL << 26);
          EXPECT_EQ(hu->values[2], 0x100u);
          EXPECT_EQ(hu->values[14], 0x10cu);
          EXPECT_EQ(hu->values[15], 0x7000u);
          EXPECT_EQ(hu->values[18], 0x4444u);
          EXPECT_EQ(hu->values[19], 0x10u);
          EXPECT_EQ(hu->values[20], 0x55u);
          // Changes r0, pc, psr and the thread pointer in the handler's copy; whether they reach
          // the frame depends on the length of the reply.
          hu->values[2] = 0xbeef;
          hu->values[18] = 0x6666;
          hu->values[19] = GetParam().psr;
          hu->values[20] = 0x77;
          hu->values[62] = Msg_tag(0, GetParam().words, 0, 0).raw();
        });
  EXPECT_EQ(f->r[0], GetParam().r0);
  EXPECT_EQ(f->psr, GetParam().frame_psr);
  EXPECT_FALSE(t->state() & Thread_exc_in_progress);
  // Must be cleared even after a rejected reply: a pointer left behind would make the thread's
  // next message count as exception state.
  EXPECT_EQ(t->utcb_handler(), nullptr);
}

// 22 words are needed for the state to be taken back. With 21 the whole reply is ignored, so r0
// keeps 0x100 and psr 0x10. The mode 0x1a in an accepted reply becomes 0x1f, system mode.
INSTANTIATE_TEST_SUITE_P(Table, Exception_ipc, testing::Values(
  Exc_reply_case{22, 0x10, 0x10, 0xbeef},
  // HYP mode is no mode to resume in.
  Exc_reply_case{22, 0x1a, 0x1f, 0xbeef},
  // Too short an answer changes nothing.
  Exc_reply_case{21, 0x1a, 0x10, 0x100}));

}
