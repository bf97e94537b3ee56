/*
 * Compares whole printed lines with expected text for hand-made trace entries of the fixed types
 * and of the log events. The fixture supplies two threads and an entry template; tables of cases
 * fill in a record, and check prints it through format_entry_header and compares. Debug IDs and
 * addresses are known only at run time, so the expected strings are built from them. Further tests
 * cover padding, durations, registration, the console log and texts written through a real ring.
 * The print tables and the name switch are global to the process, so a test that changes them
 * affects those after it unless it restores them.
 */
#include "tbuf_output.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zv/msg_tag.h>

#include "exec_trace.h"
#include "ipc_env.h"
#include "irq_chip.h"
#include "kobject_dbg.h"
#include "log_event_table.h"
#include "scripted_console.h"
#include "stdout_of.h"
#include "string_buffer.h"
#include "tbuf.h"
#include "tbuf_event_formatters.h"

namespace {

using namespace Exec_trace;

// One record per event, as the kernel's sites give them, and one event
// that has no formatter.
Log_event records[] = {
  {"Context switch\0csw", nullptr, &Tbuf_fmt::context_switch},
  {"Scheduling context load\0sch", nullptr, &Tbuf_fmt::sched},
  {"DRQ handling\0drq", nullptr, &Tbuf_fmt::drq},
  {"Rcu call\0rcu", nullptr, &Tbuf_fmt::rcu},
  {"IRQ-Object triggers\0irq", nullptr, &Tbuf_fmt::irq},
  {"Kobject destroy\0des", nullptr, &Tbuf_fmt::kobject},
  {"Kobject create\0new", nullptr, &Tbuf_fmt::kobject_create},
  {"Factory delete\0fa del", nullptr, &Tbuf_fmt::nothing},
  {"Thread migration\0mig", nullptr, &Tbuf_fmt::migration},
  {"Exception invalid handler\0ieh", nullptr, &Tbuf_fmt::invalid_handler},
  {"Page fault invalid pager\0ipfh", nullptr, &Tbuf_fmt::invalid_pager},
  {"Exceptions\0exc", nullptr, &Tbuf_fmt::exception},
  {"Ex-regs\0exr", nullptr, &Tbuf_fmt::ex_regs},
  {"IPC Gate invoke\0gate", nullptr, &Tbuf_fmt::gate},
  {"Task map\0map", nullptr, &Tbuf_fmt::task_map},
  {"Task unmap\0unm", nullptr, &Tbuf_fmt::task_map},
  {"Timer IRQs (kernel scheduling)\0timer", nullptr, &Tbuf_fmt::timer},
  {"VCPU events\0vcpu", nullptr, &Tbuf_fmt::vcpu},
  {"Without formatter\0wf", nullptr, nullptr},
};

// Uses the same "%lx" as the printed lines. An all-ones word is expected as ffffffff in the cases
// below, so they count on a 32-bit Mword.
std::string hex(Mword v)
{
  char b[16];
  std::snprintf(b, sizeof(b), "%lx", static_cast<unsigned long>(v));
  return b;
}

std::string ptr(void const *p) { return "0x" + hex(reinterpret_cast<Mword>(p)); }

Mword addr(void const *p) { return reinterpret_cast<Mword>(p); }

struct Tbuf_output_test : Ipc_env::Test
{
  Thread *a = nullptr, *b = nullptr;
  std::string ta_id, a_id, b_id;             // "%lx" of the debug IDs

  // Runs once before the first test of the suite. type_of needs the event table, and the fixed
  // types need their print functions, so both are set up here.
  static void SetUpTestSuite()
  {
    init_log_event_table(std::begin(records), std::end(records));
    init_tbuf_output();
  }

  // The base set-up comes first, as it provides the tasks ta and tb in which the threads are made.
  // The ID strings are taken anew for each test.
  void SetUp() override
  {
    Ipc_env::Test::SetUp();
    fake_kip();
    a = thread(ta);
    b = thread(tb);
    a_id = hex(a->Kobject::dbg_id());
    b_id = hex(b->Kobject::dbg_id());
    ta_id = hex(ta->dbg_id());
  }

  // The name may be either half of a record's string: the cases look up "csw" by its tag and
  // "Scheduling context load" by its long name.
  static unsigned type_of(char const *name)
  { return log_event_table.type_of(find_log_event(name, log_event_table.first)); }

  // An entry of thread a on CPU 0 at ip 0xabcd.
  Tbuf_entry entry(unsigned type) const
  {
    // Value-initialised, so the CPU, the number and the payload are zero and a case sets only what
    // it is about.
    Tbuf_entry e{};
    e.type = Unsigned8(type);
    e.ctx = addr(a);
    e.ip = 0xabcd;
    return e;
  }

  // The line without its padding.
  static std::string line(Tbuf_entry const &e)
  {
    char buf[256];
    String_buffer sb(buf, sizeof(buf));
    format_entry_header(&sb, &e);
    std::string s(buf);
    // Blanks that a print function itself puts at the end are lost as well, such as the one after
    // the address in a breakpoint line. Expected strings must therefore not end in a blank.
    return s.substr(0, s.find_last_not_of(' ') + 1);
  }

  // The head that every line of thread a begins with.
  std::string tid() const
  {
    // Four digits at least, as in the thread column, which is four wide while names are off. The
    // strings a_id, b_id and ta_id have no leading zeros, since IDs inside a line are printed
    // without them.
    char t[8];
    std::snprintf(t, sizeof(t), "%04lx", static_cast<unsigned long>(a->Kobject::dbg_id()));
    return t;
  }
};

// Both functions take the test object because the IDs they need exist only once SetUp has run.
// fill gets an entry of type 0 and has to set the type; what labels a failure.
struct Line_case
{
  char const *what;
  std::function<void(Tbuf_output_test const &, Tbuf_entry &)> fill;
  std::function<std::string(Tbuf_output_test const &)> expect;
};

void check(Tbuf_output_test const &t, std::vector<Line_case> const &cases)
{
  for (Line_case const &c : cases)
    {
      // A new entry for each case, so nothing is left over from the one before. EXPECT_EQ lets the
      // remaining cases run after a mismatch.
      Tbuf_entry e = t.entry(0);
      c.fill(t, e);
      EXPECT_EQ(Tbuf_output_test::line(e), c.expect(t)) << c.what;
    }
}

// Writes the record over the payload. In the initialisers below the receive timeout comes before
// the send timeout, while the line prints the send timeout first.
void ipc(Tbuf_entry &e, Ipc_rec r)
{
  e.type = Tbuf_entry::Ipc;
  *e.data<Ipc_rec>() = r;
}

// Packs the fields that the printing takes apart again: tag(0x4001, 3, 1, 0x5000) has 3 in the low
// six bits, 1 in the next six, the flags in bits 12 to 15 and the label above them.
Mword tag(long label, unsigned words, unsigned items, unsigned flags = 0)
{ return Zv::Msg_tag(label, words, items, flags).raw(); }

TEST_F(Tbuf_output_test, IpcEntries)
{
  // In the open wait, 0xfffff806 has operation 6, which has only the receive bit, so no tag and a
  // single timeout appear. Its bit 0x800 gives [C:INV].
  check(*this, {
    {"a call to the factory with both timeouts never",
     [](auto &, Tbuf_entry &e) { ipc(e, {tag(-15, 2, 0), 0x11, 0x22, 0x2003, 5, 0, 0, 0}); },
     [](auto &t) {
       // The low four bits of 0x2003 are 3, "call ipc", which sends and receives, so both timeouts
       // show. Label -15 is the fifteenth kernel name.
       return "0 ipc: " + t.tid()
              + " call ipc->[C:2003] DID=5 L=0 [Kfactory,w=2,i=0] (00000011,00000022) TO=INF/INF";
     }},
    {"a send with flags, a zero send timeout and a user protocol",
     [](auto &, Tbuf_entry &e) {
       ipc(e, {tag(0x4001, 3, 1, 0x5000), 1, 2, 0x7001, 9, 0x40, 0, 0x400});
     },
     [](auto &t) {
       // Operation 1 only sends: the receive timeout of 0 in the record would read INF but is left
       // out. Flags 0x5000 are bits 12 and 14, the first and third letter.
       return "0 ipc: " + t.tid()
              + " send->[C:7001] DID=9 L=40 [name,FP,w=3,i=1] (00000001,00000002) TO=0";
     }},
    {"an open wait on the thread itself, 2088 us",
     [](auto &, Tbuf_entry &e) { ipc(e, {0, 0, 0, 0xfffff806, ~0UL, 0, 0x0a0a, 0}); },
     [](auto &t) { return "0 ipc: " + t.tid() + " wait->[C:INV] DID=ffffffff L=0 TO=2.0m"; }},
    {"a call with no operation bits, an unnamed label, absolute and relative timeouts",
     [](auto &, Tbuf_entry &e) { ipc(e, {tag(-7, 0, 0), 0, 0, 0x3000, 1, 0, 0x8001, 0x0401}); },
     [](auto &t) {
       // Operation 0 is handled as send and receive. Label -7 hits the gap in the kernel table and
       // prints as a sign-extended number. 0x0401 is 1 << 1, so 2 us, and bit 15 of 0x8001 makes
       // that timeout absolute.
       return "0 ipc: " + t.tid()
              + " call->[C:3000] DID=1 L=0 [fffffff9,w=0,i=0] (00000000,00000000) TO=2u/abs-N/A";
     }},
    {"a reply",
     [](auto &, Tbuf_entry &e) { ipc(e, {tag(0, 1, 0), 0, 0, 0xfffff80f, 2, 0, 0, 0x400}); },
     [](auto &t) {
       // The low bits of 0xfffff80f are 15, a reply, and 0x800 is set as well, so the selector is
       // replaced by INV. Label 0 has no name and prints as 0.
       return "0 ipc: " + t.tid()
              + " repl->[C:INV] DID=2 L=0 [0,w=1,i=0] (00000000,00000000) TO=0/INF";
     }},
  });
}

// The fourth value is the error word and the last one the no_partner mark, which puts [np] in
// front of the thread.
void result(Tbuf_entry &e, Ipc_res_rec r)
{
  e.type = Tbuf_entry::Ipc_res;
  *e.data<Ipc_res_rec>() = r;
}

TEST_F(Tbuf_output_test, IpcResultEntries)
{
  // The second case carries error 3 like the first, but tag 0x40 lacks bit 15, so it has to print
  // as OK.
  check(*this, {
    {"a receive timeout",
     [](auto &, Tbuf_entry &e) { result(e, {0x8000, 0x11, 0x22, 3, 0x44, 7, 1, 0}); },
     [](auto &t) {
       // Error 3 is kind 1, a timeout, with bit 0 set for the receive phase.
       return "0      " + t.tid() + " answ [00008000] L=44 err=3 (timeout/rcv) (11,22)";
     }},
    {"the error word counts only with the error flag",
     [](auto &, Tbuf_entry &e) { result(e, {0x40, 0, 0, 3, 0, 7, 1, 0}); },
     [](auto &t) { return "0      " + t.tid() + " answ [00000040] L=0 err=0 (OK) (0,0)"; }},
    {"a send-phase failure without partner",
     [](auto &, Tbuf_entry &e) { result(e, {0x8000, 0, 0, 4, 0, 7, 1, 1}); },
     [](auto &t) {
       // Error 4 is kind 2 with bit 0 clear, so the phase is the send.
       return "0      [np] " + t.tid() + " answ [00008000] L=0 err=4 (not existent/snd) (0,0)";
     }},
  });
}

TEST_F(Tbuf_output_test, PageFaultTextBreakpointAndBinaryEntries)
{
  // Static, so that the lambdas can name it without a capture and its address stays good while the
  // line is printed.
  static char const pointed[] = "pointed";
  check(*this, {
    {"a write fault on nothing mapped",
     [](auto &t, Tbuf_entry &e) {
       e.type = Tbuf_entry::Pf;
       *e.data<Pf_rec>() = {0x12345, 0x90000047, addr(static_cast<Mem_space *>(t.ta))};
     },
     [](auto &t) {
       // spc is the address of the Mem_space part, while the ID is that of the task around it.
       return "0 pf:  " + t.tid() + " pfa=00012345 ip=0000abcd (w-) spc=" + ptr(static_cast<Mem_space *>(t.ta))
              + " (DID=" + t.ta_id + ") err=90000047";
     }},
    {"an instruction fetch on a mapped page, and a kernel read",
     [](auto &, Tbuf_entry &e) {
       e.type = Tbuf_entry::Pf;
       *e.data<Pf_rec>() = {0x8000, 0x8000000f, 0};
     },
     [](auto &t) {
       // Bit 28 of 0x8000000f is clear, a fetch, and bits 2 to 5 hold 3, which prints as p. A null
       // space gives ID -1.
       return "0 pf:  " + t.tid() + " pfa=00008000 ip=0000abcd (xp) spc=0x0 (DID=ffffffff) err=8000000f";
     }},
    {"a data abort of the kernel's own level",
     [](auto &, Tbuf_entry &e) {
       e.type = Tbuf_entry::Pf;
       *e.data<Pf_rec>() = {0x10, 0x94000007, 0};
     },
     [](auto &t) {
       // 0x94000007 differs from the first case in bit 26, which makes the letter a capital, and
       // in bit 6, clear for a read.
       return "0 pf:  " + t.tid() + " pfa=00000010 ip=0000abcd (R-) spc=0x0 (DID=ffffffff) err=94000007";
     }},
    {"a text in the entry",
     [](auto &, Tbuf_entry &e) {
       e.type = Tbuf_entry::Text;
       // Six bytes take the end mark along; the printing then finds a length of 5.
       std::memcpy(e.payload, "hello", 6);
     },
     [](auto &t) { return "0 ke:  " + t.tid() + " \"hello\" @ 0000abcd"; }},
    {"a text behind a pointer",
     [](auto &, Tbuf_entry &e) {
       e.type = Tbuf_entry::Text;
       // On a little-endian machine the first two bytes become 0x00 0x01, the marker for text that
       // lies where the next word points.
       e.payload[0] = 0x100;
       e.payload[1] = addr(pointed);
     },
     [](auto &t) { return "0 ke:  " + t.tid() + " \"pointed\" @ 0000abcd"; }},
    {"a text with three values",
     [](auto &, Tbuf_entry &e) {
       e.type = Tbuf_entry::Text_regs;
       e.payload[0] = 1, e.payload[1] = 2, e.payload[2] = 3;
       // With four-byte words, payload[3] is byte 12, where the text follows the three values.
       std::memcpy(&e.payload[3], "regs", 5);
     },
     [](auto &t) { return "0 ke:  " + t.tid() + " \"regs\" 00000001 00000002 00000003 @ 0000abcd"; }},
    {"a write watchpoint of two bytes",
     [](auto &, Tbuf_entry &e) {
       e.type = Tbuf_entry::Breakpoint;
       // Address, length, value and mode, in this order. A length of 2 prints the value with four
       // digits.
       e.payload[0] = 0x1000, e.payload[1] = 2, e.payload[2] = 0xbeef, e.payload[3] = 1;
     },
     [](auto &t) { return "0 bw:  " + t.tid() + " @ 0000abcd [00001000]=beef"; }},
    {"an access watchpoint of another length",
     [](auto &, Tbuf_entry &e) {
       e.type = Tbuf_entry::Breakpoint;
       // Mode 3 would show a value, but 3 bytes is not a length it knows, so the line ends after
       // the instruction address.
       e.payload[0] = 0x1000, e.payload[1] = 3, e.payload[3] = 3;
     },
     [](auto &t) { return "0 ba:  " + t.tid() + " @ 0000abcd"; }},
    {"a watchpoint of mode 2, and an instruction breakpoint",
     [](auto &, Tbuf_entry &e) {
       e.type = Tbuf_entry::Breakpoint;
       // Mode 2 prints the address in brackets and no value.
       e.payload[0] = 0x2000, e.payload[3] = 2;
     },
     [](auto &t) { return "0 bp:  " + t.tid() + " @ 0000abcd [00002000]"; }},
    {"binary data",
     [](auto &, Tbuf_entry &e) { e.type = Tbuf_entry::Bindata; },
     [](auto &t) { return "0 ke:  " + t.tid() + " BINDATA @ 0000abcd"; }},
    {"a type without print function",
     [](auto &, Tbuf_entry &e) { e.type = 4; },
     [](auto &) { return std::string("0  << no format_entry_fn for type 4 registered >>"); }},
    {"a context in no object, on CPU 3",
     [](auto &, Tbuf_entry &e) { e.type = Tbuf_entry::Bindata, e.ctx = 0x1234, e.cpu = 3; },
     [](auto &) { return std::string("3 ke:  p:0x1234 BINDATA @ 0000abcd"); }},
  });
}

TEST_F(Tbuf_output_test, LogEventEntries)
{
  // Its address lies in no kernel object, so the registry search fails and the IRQ line falls back
  // to the plain pointer.
  static Unsigned8 const obj = 0;
  auto ev = [](char const *name) { return type_of(name); };
  // The caller pads a tag shorter than three characters itself, as in "wf ". The factory case does
  // without head, because line strips the blank that head ends with.
  auto head = [](Tbuf_output_test const &t, char const *tag) {
    return "0 " + std::string(tag) + ": " + t.tid() + " ";
  };
  check(*this, {
    {"a switch to b",
     [&](auto &t, Tbuf_entry &e) {
       // The first word is the thread switched to, the second the one asked for. They are equal
       // and the time slice is that of a itself, so neither "want" nor an owner in front appears.
       e.type = Unsigned8(ev("csw"));
       *e.data<Csw>() = {addr(t.b), addr(t.b), 0xf0001234, 0, 0, addr(t.a->sched()), 2};
     },
     [&](auto &t) { return head(t, "csw") + " ==> " + t.b_id + "  krnl f0001234 @ 0000abcd"; }},
    {"to another than asked for, held by locks, in b's time slice",
     [&](auto &t, Tbuf_entry &e) {
       // The switch goes to a though b was wanted, and the fourth word, 2, is the lock count. The
       // time slice belongs to b, hence "(b)" in front.
       e.type = Unsigned8(ev("csw"));
       *e.data<Csw>() = {addr(t.a), addr(t.b), 0xf0001234, 2, 0, addr(t.b->sched()), 2};
     },
     [&](auto &t) {
       return head(t, "csw") + "(" + t.b_id + ") ==> " + t.a_id + " (want " + t.b_id
              + " lck 2)  krnl f0001234 @ 0000abcd";
     }},
    {"a load of a's time slice",
     [&](auto &t, Tbuf_entry &e) {
       // The priority 0x10 prints in hex, the time left in decimal. The text "ts load" comes from
       // the entry's aux16, not from the record.
       e.type = Unsigned8(ev("Scheduling context load"));
       e.set_aux16(1);
       *e.data<Sched>() = {addr(t.a), 0, 0x10, 1234, 0};
     },
     [&](auto &t) {
       return head(t, "sch") + "(ts load) owner:" + t.a_id + " id: 0, prio:10, left:  1234/0";
     }},
    {"a request waited for",
     [&](auto &t, Tbuf_entry &e) {
       // The last word is the wait mark: 1 gives "wait" here, 0 gives "no-wait" in the next case.
       e.type = Unsigned8(ev("drq"));
       *e.data<Drq_rec>() = {0x1000, addr(t.b), 0x2000, 1, Drq_do_request, 1};
     },
     [&](auto &t) {
       return head(t, "drq") + "do request(wait) rq=0x2000 to ctxt=" + t.b_id + "/" + ptr(t.b)
              + " (func=0x1000) cpu=1";
     }},
    {"an unknown step",
     [&](auto &t, Tbuf_entry &e) {
       // Step 6 has no name and prints as "unk"; the rest of the line stays the same.
       e.type = Unsigned8(ev("drq"));
       *e.data<Drq_rec>() = {0, addr(t.b), 0x2000, 0, 6, 0};
     },
     [&](auto &t) {
       return head(t, "drq") + "unk(no-wait) rq=0x2000 to ctxt=" + t.b_id + "/" + ptr(t.b)
              + " (func=0x0) cpu=0";
     }},
    {"an RCU call",
     [&](auto &, Tbuf_entry &e) {
       // The third word, 0x4000, is recorded but does not appear in the line.
       e.type = Unsigned8(ev("Rcu call"));
       *e.data<Rcu_rec>() = {0, 0x3000, 0x4000, 0};
     },
     [&](auto &t) { return head(t, "rcu") + "rcu-call (cpu=0) item=0x3000"; }},
    {"an IRQ of an object",
     [&](auto &t, Tbuf_entry &e) {
       // The pin shows in hex and decimal, 33 as 0x21/33. The address of b is found in the
       // registry, so its ID follows.
       e.type = Unsigned8(ev("irq"));
       *e.data<Irq_rec>() = {addr(t.b), addr(&Soft_irq_chip::detached), 33};
     },
     [&](auto &t) {
       return head(t, "irq") + "0x21/33 @ chip Soft(" + ptr(&Soft_irq_chip::detached) + ") D:"
              + t.b_id;
     }},
    {"an IRQ of a line in no object",
     [&](auto &, Tbuf_entry &e) {
       e.type = Unsigned8(ev("irq"));
       *e.data<Irq_rec>() = {addr(&obj), addr(&Soft_irq_chip::detached), 1};
     },
     [&](auto &t) {
       return head(t, "irq") + "0x1/1 @ chip Soft(" + ptr(&Soft_irq_chip::detached) + ") irq="
              + ptr(&obj);
     }},
    {"a destroy",
     [&](auto &, Tbuf_entry &e) {
       e.type = Unsigned8(ev("des"));
       *e.data<Kobj_rec>() = {0x5000, 5, 0x6000, 0x700};
     },
     [&](auto &t) { return head(t, "des") + "obj=5 [0x6000] (0x5000) ram=700"; }},
    {"a thread created",
     [&](auto &, Tbuf_entry &e) {
       // The kind is a negative label: -12 is a thread, the same number as Kthread among the
       // protocol names.
       e.type = Unsigned8(ev("new"));
       *e.data<Create_rec>() = {Mword(-12), 0x20, 3, 0x1000, 9};
     },
     [&](auto &t) { return head(t, "new") + "factory=3 [thread] new=9 cap=[C:20] ram=1000"; }},
    {"a kind without a name, and a label beyond the table",
     [&](auto &, Tbuf_entry &e) {
       // Kind -3 lies inside the table but has no name, which differs from the next case, -21,
       // which lies past its end. The new object's ID is all ones here.
       e.type = Unsigned8(ev("new"));
       *e.data<Create_rec>() = {Mword(-3), 0x21, 3, 0, ~0UL};
     },
     [&](auto &t) { return head(t, "new") + "factory=3 [(nan)] new=ffffffff cap=[C:21] ram=0"; }},
    {"a label below the last kind",
     [&](auto &, Tbuf_entry &e) {
       e.type = Unsigned8(ev("new"));
       *e.data<Create_rec>() = {Mword(-21), 0x21, 3, 0, 4};
     },
     [&](auto &t) { return head(t, "new") + "factory=3 [invalid op] new=4 cap=[C:21] ram=0"; }},
    {"a factory deleted",
     [&](auto &, Tbuf_entry &e) { e.type = Unsigned8(ev("fa del")); },
     [&](auto &t) { return "0 fa del: " + t.tid(); }},
    {"a migration",
     [&](auto &, Tbuf_entry &e) {
       e.type = Unsigned8(ev("mig"));
       *e.data<Migration_rec>() = {1, 0x10000, 0, 2};
     },
     [&](auto &t) { return head(t, "mig") + "migrate from 0 to 2 (state=1 user ip=10000)"; }},
    {"an invalid handler",
     [&](auto &, Tbuf_entry &e) {
       e.type = Unsigned8(ev("ieh"));
       e.payload[0] = 7;
     },
     [&](auto &t) { return head(t, "ieh") + "InvCap C:7"; }},
    {"an invalid pager",
     [&](auto &, Tbuf_entry &e) {
       e.type = Unsigned8(ev("ipfh"));
       *e.data<Inv_pager_rec>() = {4, 0x5000, 0x90000007};
     },
     [&](auto &t) { return head(t, "ipfh") + "InvCap C:4 pfa=5000 err=90000007"; }},
    {"an exception",
     [&](auto &, Tbuf_entry &e) {
       // The third and fourth words of the record are not part of the line.
       e.type = Unsigned8(ev("exc"));
       *e.data<Exception_rec>() = {0xabcd, 0x9e000000, 0x1f, 0x8000};
     },
     [&](auto &t) { return head(t, "exc") + "#00: err=9e000000 @ 0000abcd"; }},
    {"ex-regs cancelling and raising an exception",
     [&](auto &, Tbuf_entry &e) {
       // 0x30000 holds two flags, 0x10000 for Cancel and 0x20000 for TrExc, joined by a comma. The
       // next two cases leave out one and then both.
       e.type = Unsigned8(ev("exr"));
       *e.data<Exregs_rec>() = {0xa, 0x1000, 0x2000, 0x30000};
     },
     [&](auto &t) { return head(t, "exr") + "D=a ip=1000 sp=2000 op=Cancel,TrExc"; }},
    {"ex-regs raising only",
     [&](auto &, Tbuf_entry &e) {
       e.type = Unsigned8(ev("exr"));
       *e.data<Exregs_rec>() = {0xa, ~0UL, ~0UL, 0x20000};
     },
     [&](auto &t) { return head(t, "exr") + "D=a ip=ffffffff sp=ffffffff op=TrExc"; }},
    {"ex-regs with neither",
     [&](auto &, Tbuf_entry &e) {
       e.type = Unsigned8(ev("exr"));
       *e.data<Exregs_rec>() = {0xa, 1, 2, 0};
     },
     [&](auto &t) { return head(t, "exr") + "D=a ip=1 sp=2 op=0"; }},
    {"a gate",
     [&](auto &, Tbuf_entry &e) {
       e.type = Unsigned8(ev("gate"));
       *e.data<Gate_rec>() = {4, 0xa, 0x41};
     },
     [&](auto &t) { return head(t, "gate") + "D-gate=4 D-thread=a L=41"; }},
    {"a map of memory",
     [&](auto &, Tbuf_entry &e) {
       // A flexpage has its type in bits 4 and 5, its size from bit 6 and its address or index
       // from bit 12. The last word tells a map, M, from an unmap, U.
       e.type = Unsigned8(ev("map"));
       *e.data<Task_map_rec>() = {5, 0x1000, 0x40000 | 12 << 6 | 1 << 4, 1};
     },
     [&](auto &t) { return head(t, "map") + "task=[M:5] snd_base=1000 fpage=[12/mem] addr=40000"; }},
    {"an unmap of a capability",
     [&](auto &, Tbuf_entry &e) {
       // An object page prints its index, 0x20, and not an address. For an unmap the second word
       // is shown as the mask instead of the send base.
       e.type = Unsigned8(ev("unm"));
       *e.data<Task_map_rec>() = {5, 0xc0000002, 0x20 << 12 | 3 << 4, 0};
     },
     [&](auto &t) { return head(t, "unm") + "task=[U:5] mask=c0000002 fpage=[0/obj] cap=C:20"; }},
    {"a map of I/O ports and of a whole space",
     [&](auto &, Tbuf_entry &e) {
       e.type = Unsigned8(ev("map"));
       *e.data<Task_map_rec>() = {5, 0, 0x3f8 << 12 | 3 << 6 | 2 << 4, 1};
     },
     [&](auto &t) { return head(t, "map") + "task=[M:5] snd_base=0 fpage=[3/io] port=3f8"; }},
    {"an unmap of a space fpage",
     [&](auto &, Tbuf_entry &e) {
       // 0xfc0 is size 63 with type 0; such a page has no address to show, so the raw value is
       // printed.
       e.type = Unsigned8(ev("unm"));
       *e.data<Task_map_rec>() = {5, 0, 0xfc0, 0};
     },
     [&](auto &t) { return head(t, "unm") + "task=[U:5] mask=0 fpage=[63/spc] fpage=fc0"; }},
    {"a tick",
     [&](auto &, Tbuf_entry &e) {
       e.type = Unsigned8(ev("timer"));
       e.payload[0] = 0x10000;
     },
     [&](auto &t) { return head(t, "timer") + "u-ip=0x10000"; }},
    {"a line without formatter",
     [&](auto &, Tbuf_entry &e) {
       e.type = Unsigned8(ev("wf"));
       // A record without a formatter falls back to the text at byte 12 and the three words before
       // it.
       e.payload[0] = 1, e.payload[1] = 2, e.payload[2] = 3;
       std::memcpy(&e.payload[3], "txt", 4);
     },
     [&](auto &t) { return head(t, "wf ") + "\"txt\" 00000001 00000002 00000003 @ 0000abcd"; }},
    {"a type beyond the table",
     [&](auto &, Tbuf_entry &e) { e.type = 100; },
     [&](auto &) { return std::string("0  << no format_entry_fn for type 100 registered >>"); }},
  });
}

// One record is printed under each kind: its third word reads as sp or as pfa, and a kind that is
// not known gives a fixed text.
TEST_F(Tbuf_output_test, VcpuEventsByKind)
{
  struct Kind { Unsigned8 kind; char const *text; };
  for (Kind k : {Kind{Vcpu_rec::Ret, "ret pc=1 sp=2 state=3 task=D:4"},
                 Kind{Vcpu_rec::Resume, "fret pc=1 sp=2 state=3 task=D:4"},
                 Kind{Vcpu_rec::Pf, "pf  pc=1 pfa=2 err=5 state=3 task=D:4"},
                 Kind{Vcpu_rec::Exc, "exc #6 err=5 pc=1 sp=2 state=3 task=D:4"},
                 Kind{9, "vcpu: unknown"}})
    {
      Tbuf_entry e = entry(type_of("vcpu"));
      *e.data<Vcpu_rec>() = {3, 1, 2, 4, 5, k.kind, 6};
      EXPECT_EQ(line(e), "0 vcpu: " + tid() + " " + k.text) << int(k.kind);
    }
  // For an IPC the second word is the sender's address, which is looked up for its ID, and the
  // task comes from the first word, 3, not from the fourth.
  Tbuf_entry e = entry(type_of("vcpu"));
  *e.data<Vcpu_rec>() = {3, addr(b), 2, 4, 5, Vcpu_rec::Ipc, 0};
  EXPECT_EQ(line(e), "0 vcpu: " + tid() + " ipc from D:" + b_id + " task=D:3 sp=2");
}

TEST_F(Tbuf_output_test, LinesFillTheirBufferAndNamesWidenTheThreadColumn)
{
  Tbuf_entry e = entry(Tbuf_entry::Bindata);
  char buf[80];
  String_buffer sb(buf, sizeof(buf));
  format_entry_header(&sb, &e);
  // An 80-byte buffer holds 79 characters and the end mark; the last character, at index 78, is
  // padding.
  EXPECT_EQ(std::string(buf).size(), 79u);
  EXPECT_EQ(buf[78], ' ');

  Context *const old = Context::kernel_context(0);
  // With names on and none given to a, its text gains {KERNEL} only while it is the kernel context
  // of its CPU. The old context and the name switch are put back before the comparison, as both
  // outlast the test.
  Context::set_kernel_context(0, a);
  toggle_thread_names();
  std::string const named = line(e);
  toggle_thread_names();
  Context::set_kernel_context(0, old);
  std::string const t = tid() + " {KERNEL}";
  // The thread column is padded to 21, and the separating blank follows.
  EXPECT_EQ(named, "0 ke:  " + t + std::string(21 - t.size(), ' ') + " BINDATA @ 0000abcd");
}

TEST(Tbuf_duration, CompactUnits)
{
  // Values on both sides of each change of form. 2088 and 9999 show that digits are cut and not
  // rounded.
  struct Case { Mword us; char const *text; };
  for (Case c : {Case{0, "0u"}, {999, "999u"}, {1000, "1.0m"}, {2088, "2.0m"}, {9999, "9.9m"},
                 {10000, "10m"}, {999999, "999m"}, {1000000, "1.0s"}, {9999999, "9.9s"},
                 {10000000, "10s"}, {999999999, "999s"}, {1000000000, ">99s"}})
    {
      char buf[16];
      String_buffer sb(buf, sizeof(buf));
      format_duration(&sb, c.us);
      EXPECT_STREQ(buf, c.text) << c.us;
    }
}

TEST(Tbuf_format_function, OnlyFixedTypesOnce)
{
  // Does nothing when the suite above has run already, and lets this test run alone.
  init_tbuf_output();
  // 9 is the first type past the table, so the assertion stops it before the table is touched.
  EXPECT_THAT(stop_message([] { register_format_function(9, format_pf_entry); }),
              testing::HasSubstr("\"type < Tbuf_dynentries\""));
  EXPECT_EQ(stop_message([] { register_format_function(1, format_pf_entry); }),
            "format entry function for type 1 already registered");
  // This registration stays for the rest of the process, so no later test may expect the default
  // text for type 0.
  register_format_function(0, format_bindata_entry);   // the default goes
  // All zero, so type 0 and a null context, which prints as p:0x0.
  Tbuf_entry e{};
  char buf[64];
  String_buffer sb(buf, sizeof(buf));
  format_entry_header(&sb, &e);
  EXPECT_EQ(std::string(buf).substr(0, 22), "0 ke:  p:0x0 BINDATA @");
}

// The console log prints the line and waits for a key: "i" enters the
// debugger, "^" ends the kernel, any other goes on.
TEST_F(Tbuf_output_test, ConsoleLogWaitsForAKey)
{
  Scripted_console &term = kernel_terminal();
  Kernel_console::console()->change_state(0, 0, 0, 0);
  term.state(Console::Inenabled | Console::Outenabled);
  Tbuf_entry e = entry(Tbuf_entry::Bindata);

  struct Case { int key; char const *stop; };
  for (Case c : {Case{'x', ""}, {'i', "debugger: LOG"}, {'^', "kernel_exit 1"}})
    {
      // The key must be there before the call: without one, the wait in log_entry_to_console would
      // not end.
      term.keys = {c.key};
      std::string stop;
      // The line is printed before the key is read, so the output is complete even when the key
      // stops the kernel.
      std::string out = stdout_of([&] { stop = stop_message([&] { log_entry_to_console(&e, "IPC"); }); });
      EXPECT_EQ(stop, c.stop) << char(c.key);
      EXPECT_EQ(out.substr(0, 30), "0 ke:  " + tid() + " BINDATA @ 0000abcd");
      EXPECT_EQ(out.size(), 80u);                        // 79 and the line feed
      // The key has been taken from the console, not left for a later reader.
      EXPECT_TRUE(term.keys.empty());
    }
  term.state(0);
}

// A text entry of no characters is empty, whatever the slot held before.
TEST_F(Tbuf_output_test, AnEmptyTextLeavesNoPointerBehind)
{
  static char const stale[] = "stale";
  std::vector<Tbuf_entry> ring(64);
  Tbuf_status status{};
  Tbuf::setup(ring.data(), 64, &status);
  // Each slot starts as text behind a pointer. If writing an empty text left the payload alone,
  // the line would show "stale".
  for (Tbuf_entry &s : ring)
    {
      s.payload[0] = 0x100;
      s.payload[1] = addr(stale);
    }
  // Makes a the running thread, which is why its ID appears in the lines below.
  Sim::run(a);
  Exec_trace::text(0xabcd, "", 0);
  // The 36 characters are cut to 23 and the tab is stored as a dot.
  Exec_trace::text(0xabcd, "tab\tand a text longer than the entry", 36);
  Exec_trace::text_regs(0xabcd, 1, 2, 3, "", 0);
  // lookup counts back from the newest entry, so 2 is the first one written here.
  EXPECT_EQ(line(*Tbuf::lookup(2)), "0 ke:  " + tid() + " \"\" @ 0000abcd");
  EXPECT_EQ(line(*Tbuf::lookup(1)), "0 ke:  " + tid() + " \"tab.and a text longer t\" @ 0000abcd");
  EXPECT_EQ(line(*Tbuf::lookup(0)),
            "0 ke:  " + tid() + " \"\" 00000001 00000002 00000003 @ 0000abcd");
}

}
