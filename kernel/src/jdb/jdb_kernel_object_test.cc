#include "jdb_kernel_object.h"

#include <cstring>
#include <string>

#include <zv/fpage.h>
#include <zv/ipc_error.h>

#include "ipc_env.h"
#include "jdb_env.h"
#include "jdb_fake.h"
#include "kernel_fakes.h"
#include "tbuf.h"

namespace {

using Zv::Msg_tag;

struct Kernel_object_test : Jdb_env::Test
{
  static Jdb_kernel_object *object()
  {
    Jdb_kernel_object::init();
    return Jdb_kernel_object::object();
  }

  Zv::Utcb u = {};
  Kernel_entry_frame f = {};

  void text(unsigned from, char const *t)
  { std::memcpy(reinterpret_cast<char *>(&u.values[from]), t, std::strlen(t)); }

  Msg_tag ask(long label, unsigned words, unsigned items = 0)
  { return object()->handle_request(Msg_tag(label, words, items, 0), &u, &f); }

  // What a request prints on the kernel console (the C library's output
  // in a test process).
  std::string printed(long label, unsigned words, Msg_tag *reply)
  {
    testing::internal::CaptureStdout();
    *reply = ask(label, words);
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(Kernel_object_test, ItsTypeAndSlot)
{
  EXPECT_EQ(object()->kobject_type(), &Jdb_kernel_object::Type);
  EXPECT_STREQ(Jdb_kernel_object::Type.name, "Jdb");
}

TEST_F(Kernel_object_test, BadRequestsAreAnsweredWithErrors)
{
  struct Case { long label; unsigned words, items; Mword mr0; long answer; };
  Case const cases[] = {
    {-13, 0, 0, 0, -39},                // an empty message of another protocol
    {-13, 2, 0, 3, -39},
    {-23, 0, 1, 0, -1001},              // an item but no word
    {-23, 1, 0, 0x003, -1001},          // a print without its value
    {-23, 1, 0, 0x000, -1001},
    {-23, 2, 0, 0x009, -38},            // no such print
    {-23, 2, 0, 0x30a, -38},            // other groups: the basic ones by the low byte
    {-23, 2, 0, 0x206, -38},
    {-23, 2, 0, 0x400, -38},
    {-23, 2, 0, 0x4ff, -38},
    {-23, 1, 0, 0x101, -22},            // an object operation without its item
  };
  for (Case const &c : cases)
    {
      u.values[0] = c.mr0;
      u.values[1] = 0x41;
      EXPECT_EQ(ask(c.label, c.words, c.items).raw(), Msg_tag(c.answer, 0, 0, 0).raw())
        << c.label << " " << c.words << " " << c.mr0;
    }
  EXPECT_EQ(output(), "");
}

TEST_F(Kernel_object_test, ObjectOperationsCheckTheirItem)
{
  // The handlers see the operation only.
  u.values[0] = 0x105;
  EXPECT_EQ(ask(-23, 1).label(), -22);
  EXPECT_EQ(u.values[0], 5u);

  struct Case { unsigned words; Mword ctl, fp; Msg_tag answer; };
  Case const cases[] = {
    {2, 0, Zv_fpage::obj(3, 0, 7).raw(), Msg_tag(-22, 0, 0, 0)},        // no control word
    {62, 8, Zv_fpage::obj(3, 0, 7).raw(), Msg_tag(-22, 0, 0, 0)},       // beyond the registers
    {2, 8, Zv_fpage::obj(0x40000, 0, 7).raw(), Msg_tag(-22, 0, 0, 0)},  // beyond the table
    {2, 8, Zv_fpage::mem(0x10000, 12, 7).raw(), Msg_tag(Msg_tag::Error)},
  };
  for (Case const &c : cases)
    {
      u = {};
      u.values[0] = 0x101;
      if (c.words < 62)
        {
          u.values[c.words] = c.ctl;
          u.values[c.words + 1] = c.fp;
        }
      EXPECT_EQ(ask(-23, c.words, 1).raw(), c.answer.raw()) << c.words << " " << c.fp;
    }
  EXPECT_EQ(u.error, Zv::Ipc_error::Snd_overflow);
}

TEST_F(Kernel_object_test, PrintsOnTheConsole)
{
  struct Case { Mword op, value; char const *out; };
  Case const cases[] = {
    {0x003, 0x12345678, "12345678"}, {0x004, 0x12345678, "45678"}, {0x005, 0x12345678, "5678"},
    {0x006, 0x12345678, "678"}, {0x007, 0x12345678, "78"}, {0x008, 1234, "1234"},
    {0x001, '!', "!"}, {0x305, 0xabcdef, "cdef"}, {0x1008, 7, "7"},
  };
  Msg_tag r;
  for (Case const &c : cases)
    {
      u.values[0] = c.op;
      u.values[1] = c.value;
      EXPECT_EQ(printed(-23, 2, &r), c.out) << c.op;
      EXPECT_EQ(r.raw(), 0u) << c.op;
    }
  // A text: its length bounded by the words sent.
  u.values[0] = 0x002;
  u.values[1] = 100;
  text(2, "abcdefgh");
  EXPECT_EQ(printed(-23, 3, &r), "abcd");
  u.values[1] = 6;
  EXPECT_EQ(printed(-23, 4, &r), "abcdef");
  EXPECT_EQ(r.raw(), 0u);
}

TEST_F(Kernel_object_test, EntersTheDebugger)
{
  EXPECT_EQ(stop_message([&] { ask(-23, 0); }), "debugger: user");
  u.values[0] = 0;
  u.values[1] = 5;
  text(2, "hello");
  EXPECT_EQ(stop_message([&] { ask(-23, 4); }), "debugger text: hello");
  // "*#" hands on the commands behind it; alone it is a text.
  u = {};
  u.values[1] = 6;
  text(2, "*#Jh30");
  Jdb_fake::commands.clear();
  EXPECT_EQ(ask(-23, 4).raw(), 0u);
  EXPECT_EQ(Jdb_fake::commands, std::vector<std::string>{"Jh30"});
  u.values[1] = 2;
  EXPECT_EQ(stop_message([&] { ask(-23, 4); }), "debugger text: *#");
  // The trace dump: a compressed report through the commands, which
  // leave the debugger in the mode it was in.
  u.values[0] = 0x203;
  Jdb_fake::commands.clear();
  EXPECT_EQ(ask(-23, 1).raw(), 0u);
  Jdb::short_mode = false;
  EXPECT_EQ(ask(-23, 1).raw(), 0u);
  Jdb::short_mode = true;
  EXPECT_EQ(Jdb_fake::commands, (std::vector<std::string>{"*tbufdumpgzip_mode_", "tbufdumpgzip_"}));
}

// Trace entries, written by a thread of a task.
struct Kernel_object_trace_test : Ipc_env::Test
{
  std::vector<Tbuf_entry> ring = std::vector<Tbuf_entry>(8);
  Tbuf_status status{};
  Zv::Utcb u = {};
  Kernel_entry_frame f = {};

  void SetUp() override
  {
    Ipc_env::Test::SetUp();
    run(thread(ta));
    fake_kip();
    Tbuf::setup(ring.data(), 8, &status);
    f.pc = 0x1234;
  }

  Msg_tag ask(unsigned words)
  {
    Jdb_kernel_object::init();
    return Jdb_kernel_object::object()->handle_request(Msg_tag(-23, words, 0, 0), &u, &f);
  }

  Tbuf_entry const *last() { return Tbuf::lookup(0); }      // the newest
  std::string bytes(Tbuf_entry const *e, unsigned from, unsigned n)
  { return std::string(reinterpret_cast<char const *>(e) + from, n); }
};

TEST_F(Kernel_object_trace_test, TextsAreCutToTheMessageAndTheEntry)
{
  u.values[0] = 0x201;
  u.values[1] = 30;
  std::memcpy(&u.values[2], "a\ttext of thirty characters!!", 30);
  EXPECT_EQ(ask(10).raw(), 0u);
  Tbuf_entry const *e = last();
  EXPECT_EQ(e->kind(), 5u);
  EXPECT_EQ(e->ip, 0x1234u);
  EXPECT_EQ(e->ctx, reinterpret_cast<Mword>(current()));
  EXPECT_LT(e->number, 1000u);
  EXPECT_EQ(bytes(e, 36, 24), std::string("a.text of thirty charac", 23) + '\0');
  // The length as the words sent bound it.
  u.values[1] = 30;
  EXPECT_EQ(ask(3).raw(), 0u);
  EXPECT_EQ(bytes(last(), 36, 5), std::string("a.te\0", 5));

  // Three values and a text of at most 11 bytes, from MR5 on.
  u.values[0] = 0x204;
  u.values[1] = 1;
  u.values[2] = 2;
  u.values[3] = 3;
  u.values[4] = 20;
  std::memcpy(&u.values[5], "values and a long text", 20);
  EXPECT_EQ(ask(4).label(), -1001);
  EXPECT_EQ(ask(10).raw(), 0u);
  e = last();
  EXPECT_EQ(e->kind(), 6u);
  EXPECT_EQ(e->payload[0], 1u);
  EXPECT_EQ(e->payload[2], 3u);
  EXPECT_EQ(bytes(e, 48, 12), std::string("values and ", 11) + '\0');

  // Binary data: at most 23 bytes from byte 34, no terminator.
  u.values[0] = 0x205;
  u.values[1] = 100;
  std::memset(&u.values[2], 0x41, 40);
  EXPECT_EQ(ask(12).raw(), 0u);
  e = last();
  EXPECT_EQ(e->kind(), 8u);
  EXPECT_EQ(bytes(e, 34, 23), std::string(23, 'A'));

  u.values[0] = 0x202;
  EXPECT_EQ(ask(1).raw(), 0u);
  EXPECT_EQ(Tbuf::entries(), 0u);
}

}
