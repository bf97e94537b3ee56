/*
 * Drives a Vlog through its message interface as a thread would: the helpers fill the thread's
 * UTCB, invoke() passes it to the object and returns the reply tag, and the tests compare the UTCB
 * words, the console's recorded output and the key ring. Typed keys go through the scripted
 * console and Vkey::check(), so reads and notifications run the real ring. Since that ring and the
 * console are shared by all tests, the fixture empties and unhooks them.
 */
#include "vlog.h"

#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zv/cap_selector.h>
#include <zv/error_codes.h>
#include <zv/msg_tag.h>

#include "globals.h"
#include "icu.h"
#include "ipc_env.h"
#include "irq_sender.h"
#include "kernel_console.h"
#include "scripted_console.h"
#include "vkey.h"

namespace {

using Zv::Msg_tag;

enum : Mword { Irq_slot = 7, Irq2_slot = 8 };

// Puts the slot number above bit 12: slot 7 gives 0x7030.
constexpr Mword cap_fp(Mword slot) { return slot << 12 | 3 << 4; }

// Builds a new Vlog in its own storage for each test, with the flag words at their defaults, and a
// running thread drv to invoke it.
struct Vlog_test : Ipc_env::Test
{
  alignas(Vlog) unsigned char storage[sizeof(Vlog)];
  Vlog *log = nullptr;
  Thread *drv = nullptr;
  unsigned receives = 0;
  void (*old_receive)(Mword, Kernel_entry_frame *, Mword) = nullptr;

  // The receive hook is a plain function pointer, so its lambda cannot capture the fixture; it
  // reaches the counter through this static pointer.
  static inline unsigned *watch = nullptr;

  void SetUp() override
  {
    Ipc_env::Test::SetUp();
    Scripted_console &t = kernel_terminal();
    Kernel_console::console()->change_state(0, 0, 0, 0);
    Libc_backend::set_console(Kernel_console::console());
    t.state(Console::Inenabled | Console::Outenabled);
    t.keys.clear();
    drain_keys();
    old_receive = Kobject_helper::receive_phase;
    watch = &receives;
    // Replaces the real receive phase by a counter, so a call with the receive flag returns here
    // at once.
    Kobject_helper::receive_phase = [](Mword, Kernel_entry_frame *, Mword) { ++*watch; };
    log = new (storage) Vlog();
    // The constructor selected Echo_crlf; without this, typed keys would show up in the recorded
    // output.
    Vkey::set_echo(Vkey::Echo_off);
    drv = thread(ta, 2);
    run(drv);
    t.echo.clear();
  }

  void TearDown() override
  {
    drain_keys();
    kernel_terminal().state(0);
    // The destructor prints a warning, which is captured to keep it out of the test's output.
    testing::internal::CaptureStdout();
    log->~Vlog();
    testing::internal::GetCapturedStdout();
    Initial_kobjects::forget(Initial_kobjects::Log);
    // Vkey still points at the slot inside the destroyed log, so it must be unhooked before the
    // next check().
    Vkey::set_irq(nullptr);
    Kobject_helper::receive_phase = old_receive;
    Ipc_env::Test::TearDown();
  }

  static void drain_keys()
  {
    // Keys still in the console's script go into the ring first, so that the loop empties both.
    Vkey::check();
    while (Vkey::get() != -1)
      Vkey::clear();
  }

  static void type(std::string const &keys)
  {
    for (char c : keys)
      kernel_terminal().keys.push_back(static_cast<unsigned char>(c));
    Vkey::check();
  }

  Zv::Utcb *utcb() { return drv->access_utcb(); }

  // The reply tag comes back in the first register of the entry frame.
  Msg_tag invoke(Msg_tag tag, Mword flags = ZV_SYSF_SEND | ZV_SYSF_RECV, Mword rights = 3)
  {
    Kernel_entry_frame *f = frame(drv, tag);
    log->invoke(flags, rights, f, utcb());
    return Msg_tag(f->r[0]);
  }

  // What a write of text puts on the console.
  std::string write(std::string const &text, Mword len, Mword flags = ZV_SYSF_SEND)
  {
    kernel_terminal().echo.clear();
    utcb()->values[0] = Vlog::Op_write;
    utcb()->values[1] = len;
    __builtin_memcpy(&utcb()->values[2], text.data(), text.size());
    // The tag counts the opcode, the length and the text rounded up to words of four bytes: 5
    // characters give 2 + 2 = 4. len is passed apart from the text so that a test can give a wrong
    // one.
    invoke(Msg_tag(-13, 2 + (text.size() + 3) / 4, 0, 0), flags);
    return kernel_terminal().echo;
  }

  Msg_tag set_attr(Mword i, Mword o, Mword l)
  {
    utcb()->values[0] = Vlog::Op_set_attr;
    utcb()->values[1] = i;
    utcb()->values[2] = o;
    utcb()->values[3] = l;
    return invoke(Msg_tag(-13, 4, 0, 0));
  }

  // A read of up to size bytes: the count word, the bytes in *got.
  Mword read(Mword size, std::string *got = nullptr, Mword rights = 3)
  {
    // Opcode 1 has no name in Vlog; it reaches read() through the default case.
    utcb()->values[0] = size << 16 | 1;
    Msg_tag r = invoke(Msg_tag(-13, 1, 0, 0), ZV_SYSF_SEND | ZV_SYSF_RECV, rights);
    // An error comes back as the negative label converted to Mword, which callers compare with
    // Mword(-ZV_EPERM).
    if (r.label() != 0)
      return Mword(r.label());
    Mword const v = utcb()->values[0];
    // The low byte holds the count, since at most 248 bytes are read; the mask removes the
    // Read_empty bit.
    if (got)
      got->assign(reinterpret_cast<char const *>(&utcb()->values[1]), v & 0xff);
    return v;
  }

  // Sends a bind or unbind request: two plain words, the operation and the pin, followed by one
  // item that names the IRQ's capability slot.
  Msg_tag icu_item(Mword op, Mword slot, Mword pin = 0)
  {
    utcb()->values[0] = op;
    utcb()->values[1] = pin;
    utcb()->values[2] = 0xe;
    utcb()->values[3] = cap_fp(slot);
    return invoke(Msg_tag(-1, 2, 1, 0));
  }

  // Creates an IRQ object and places it in the given slot of ta, where icu_item() can name it.
  Irq_sender *new_irq(Mword slot)
  {
    int err = 0;
    Kobject *o = Irq_sender::create(&quota, nullptr, Msg_tag(), nullptr, &err);
    EXPECT_TRUE(o);
    EXPECT_TRUE(give(o, ta, slot));
    return static_cast<Irq_sender *>(Irq_object::from(o));
  }
};

TEST_F(Vlog_test, InitialObject)
{
  EXPECT_EQ(Initial_kobjects::obj(Initial_kobjects::Log), static_cast<Kobject_interface *>(log));
  EXPECT_STREQ(log->kobject_type()->name, "Vlog");
  EXPECT_EQ(log->iflags(), Mword(Vlog::Icrnl));
  EXPECT_EQ(log->oflags(), Mword(Vlog::Onlcr));
  EXPECT_EQ(log->lflags(), Mword(Vlog::Echo));
}

// One output translation: the flags to set, the text written and what the console must show.
struct Write_case
{
  char const *what;
  Mword oflags;
  char const *text;
  char const *console;
};

TEST_F(Vlog_test, WriteTranslation)
{
  // Vlog::write() passes a line feed on unchanged; the added carriage return comes from the
  // console output behind it. OCRNL is tested first in write(), so in the last case the carriage
  // return becomes a line feed and is not dropped.
  Write_case const cases[] = {
    {"line feed", Vlog::Onlcr, "a\nb", "a\r\nb"},
    {"carriage return kept", Vlog::Onlcr, "a\rb", "a\rb"},
    {"OCRNL", Vlog::Ocrnl, "a\rb", "a\r\nb"},
    {"ONLRET drops it", Vlog::Onlret, "a\rb\r", "ab"},
    {"OCRNL before ONLRET", Vlog::Ocrnl | Vlog::Onlret, "a\r", "a\r\n"},
  };
  for (Write_case const &c : cases)
    {
      set_attr(Vlog::Icrnl, c.oflags, Vlog::Echo);
      std::string const text(c.text);
      EXPECT_EQ(write(text, text.size()), c.console) << c.what;
    }
}

TEST_F(Vlog_test, WriteLengthBounds)
{
  std::string const text(244, 'x');
  EXPECT_EQ(write(text, 244), text);
  // One byte over Max_write refuses the whole text instead of cutting it to 244.
  EXPECT_EQ(write(text, 245), "");
  EXPECT_EQ(write(text, 0), "");
  // A call enters the receive phase whatever was written.
  receives = 0;
  EXPECT_EQ(write("ab", 0, ZV_SYSF_SEND | ZV_SYSF_RECV), "");
  EXPECT_EQ(write("ab", 2, ZV_SYSF_SEND | ZV_SYSF_RECV), "ab");
  EXPECT_EQ(receives, 2u);
}

TEST_F(Vlog_test, Attributes)
{
  EXPECT_EQ(set_attr(0x80, 0, 0x1234).raw(), 0u);
  utcb()->values[0] = Vlog::Op_get_attr;
  EXPECT_EQ(invoke(Msg_tag(-13, 1, 0, 0)).raw(), Msg_tag(0, 4, 0, 0).raw());
  // The reply fills words 1 to 3 only, so the opcode is still in word 0.
  EXPECT_EQ(utcb()->values[0], Mword(Vlog::Op_get_attr));
  EXPECT_EQ(utcb()->values[1], 0x80u);
  EXPECT_EQ(utcb()->values[2], Mword(Vlog::Onlcr));         // forced on
  EXPECT_EQ(utcb()->values[3], 0x1234u);

  // Set works also as a send; get without the receive flag does nothing.
  utcb()->values[0] = Vlog::Op_set_attr;
  utcb()->values[1] = 0x100;
  utcb()->values[2] = 0x8;
  utcb()->values[3] = 0;
  invoke(Msg_tag(-13, 4, 0, 0), ZV_SYSF_SEND);
  // The stored value is the 0x8 sent plus the forced Onlcr, 0x4.
  EXPECT_EQ(log->oflags(), 0xcu);
  utcb()->values[0] = Vlog::Op_get_attr;
  utcb()->values[1] = 0x5555;
  invoke(Msg_tag(-13, 1, 0, 0), ZV_SYSF_SEND);
  // Had the reply been written, the input flags 0x100 would stand here.
  EXPECT_EQ(utcb()->values[1], 0x5555u);

  // Label -14 is neither the log's protocol nor the ICU's.
  EXPECT_EQ(invoke(Msg_tag(-14, 1, 0, 0)).label(), -ZV_EBADPROTO);
}

// The echo mode follows ECHO and OCRNL.
TEST_F(Vlog_test, EchoMode)
{
  struct { Mword oflags, lflags; char const *echo; } const cases[] = {
    {0, 0, "x"},                       // no echo: only the write below
    {0, Vlog::Echo, "\rx"},
    {Vlog::Ocrnl, Vlog::Echo, "\r\nx"},
  };
  for (auto const &c : cases)
    {
      set_attr(Vlog::Icrnl, c.oflags, c.lflags);
      kernel_terminal().echo.clear();
      type("\r");
      // The direct write shows that the console works even when no echo is expected.
      Libc_backend::write("x", 1);
      EXPECT_EQ(kernel_terminal().echo, c.echo);
      drain_keys();
    }
}

// One input translation: count is the whole reply word, with Read_empty where the ring ran dry.
struct Read_case
{
  char const *what;
  Mword iflags;
  char const *keys;
  Mword size;
  Mword count;
  char const *got;
};

TEST_F(Vlog_test, ReadTranslation)
{
  // In the IGNCR case both carriage returns are taken and skipped, so a and b fill the two bytes
  // and the ring is empty after them. With "abcd" and room for two, c and d stay behind and the
  // flag is clear.
  Read_case const cases[] = {
    {"ICRNL", Vlog::Icrnl, "ab\r", 16, 3 | Vlog::Read_empty, "ab\n"},
    {"plain", 0, "ab\r", 16, 3 | Vlog::Read_empty, "ab\r"},
    {"IGNCR drops, takes no room", Vlog::Igncr | Vlog::Icrnl, "\ra\rb", 2, 2 | Vlog::Read_empty,
     "ab"},
    {"buffer full", Vlog::Icrnl, "abcd", 2, 2, "ab"},
    {"size 0 with a key", Vlog::Icrnl, "a", 0, 0, ""},
    {"size 0 without", Vlog::Icrnl, "", 0, Vlog::Read_empty, ""},
  };
  for (Read_case const &c : cases)
    {
      set_attr(c.iflags, Vlog::Onlcr, 0);
      type(c.keys);
      std::string got;
      EXPECT_EQ(read(c.size, &got), c.count) << c.what;
      EXPECT_EQ(got, c.got) << c.what;
      // Removes keys that a small read left, which the next case would otherwise get first.
      drain_keys();
    }
}

TEST_F(Vlog_test, ReadLimits)
{
  set_attr(0, Vlog::Onlcr, 0);
  type(std::string(250, 'k'));          // the ring keeps 255
  std::string got;
  // The request is cut to 248; two of the 250 keys remain, so Read_empty is not set.
  EXPECT_EQ(read(0xffff, &got), Mword(Vlog::Max_read));

  // Without the W right, or without the receive flag, no key goes.
  drain_keys();
  type("q");
  // The rights are checked before the ring is touched, so q is still there for the last read.
  EXPECT_EQ(read(16, nullptr, ZV_CAP_FPAGE_S), Mword(-ZV_EPERM));
  utcb()->values[0] = 16 << 16 | 1;
  invoke(Msg_tag(-13, 1, 0, 0), ZV_SYSF_SEND);
  EXPECT_EQ(read(16, &got), 1 | Vlog::Read_empty);
  EXPECT_EQ(got, "q");
}

TEST_F(Vlog_test, PinInfo)
{
  utcb()->values[0] = Icu::Op_info;
  EXPECT_EQ(invoke(Msg_tag(-1, 1, 0, 0)).raw(), Msg_tag(0, 3, 0, 0).raw());
  EXPECT_EQ(utcb()->values[0], 0u);
  // The log reports a single pin, so only pin number 0 is valid.
  EXPECT_EQ(utcb()->values[1], 1u);
  EXPECT_EQ(utcb()->values[2], 0u);
  utcb()->values[0] = Icu::Op_msi_info;
  EXPECT_EQ(invoke(Msg_tag(-1, 4, 0, 0)).label(), -ZV_ENOSYS);
  utcb()->values[0] = Icu::Op_set_mode;
  utcb()->values[1] = 1;
  EXPECT_EQ(invoke(Msg_tag(-1, 3, 0, 0)).label(), -ZV_EINVAL);
}

// One IRQ on the pin; unbind takes off only the one that it names.
TEST_F(Vlog_test, OnePinBinding)
{
  Irq_sender *a = new_irq(Irq_slot);
  Irq_sender *b = new_irq(Irq2_slot);

  EXPECT_EQ(icu_item(Icu::Op_bind, Irq_slot, 1).label(), -ZV_EINVAL);      // no pin 1
  EXPECT_EQ(icu_item(Icu::Op_bind, Irq_slot).raw(), 0u);
  EXPECT_EQ(log->bound(), static_cast<Irq_line *>(a));
  EXPECT_EQ(a->chip(), static_cast<Irq_chip *>(log));
  // A second bind is refused while a holds the pin, and b must stay detached.
  EXPECT_EQ(icu_item(Icu::Op_bind, Irq2_slot).label(), -ZV_EINVAL);
  EXPECT_EQ(b->chip(), &Soft_irq_chip::detached);

  // Unbinding an IRQ that is not on the pin succeeds but leaves a bound.
  EXPECT_EQ(icu_item(Icu::Op_unbind, Irq2_slot).raw(), 0u);
  EXPECT_EQ(log->bound(), static_cast<Irq_line *>(a));
  EXPECT_EQ(icu_item(Icu::Op_unbind, Irq_slot).raw(), 0u);
  EXPECT_EQ(log->bound(), nullptr);
  EXPECT_EQ(a->chip(), &Soft_irq_chip::detached);
  EXPECT_EQ(icu_item(Icu::Op_bind, Irq2_slot).raw(), 0u);
  EXPECT_EQ(log->bound(), static_cast<Irq_line *>(b));

  // Keys arriving in an empty ring fire the bound line.
  static unsigned hits;
  // Static so that the captureless handler can reach it, and therefore reset by hand.
  hits = 0;
  Irq_line::Hit_handler const h = b->hit_handler();
  b->set_hit_handler([](Irq_line *, Mword) { ++hits; });
  type("z");
  // The original handler goes back before teardown, so the replacement does not outlive the test.
  b->set_hit_handler(h);
  EXPECT_EQ(hits, 1u);
}

}
