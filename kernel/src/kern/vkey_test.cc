/*
 * Checks the key ring from the keyboard side: a scripted console supplies key codes and records
 * echoes, Vkey::check() moves the keys, and drain() reads them back through get() and clear(). The
 * ring, the echo mode and the bound line are static and outlive a test, so the fixture resets them
 * around each one.
 */
#include "vkey.h"

#include <deque>
#include <string>

#include <gtest/gtest.h>

#include "scripted_console.h"

#include "filter_console.h"
#include "irq_line.h"
#include "kernel_console.h"

namespace {

// The kernel console's only enabled console during these tests: keys from
// a script, echoes recorded.
using Keyboard = Scripted_console;

// An interrupt line that counts its hits and keeps the last argument. The downcast holds because
// the handler is installed only by Counter's own constructor.
struct Counter : Irq_line_simple
{
  Counter() : Irq_line_simple([](Irq_line *self, Mword arg) {
    auto *c = static_cast<Counter *>(self);
    ++c->hits;
    c->last_arg = arg;
  }) {}
  unsigned hits = 0;
  // Starts with all bits set, so that a delivered argument of 0 differs from no hit.
  Mword last_arg = ~0UL;
};

struct Vkey_test : ::testing::Test
{
  static Keyboard &keyboard() { return kernel_terminal(); }

  void SetUp() override
  {
    Keyboard &k = keyboard();
    Kernel_console::console()->change_state(0, 0, 0, 0);
    Libc_backend::set_console(Kernel_console::console());
    k.state(Console::Inenabled | Console::Outenabled);
    k.keys.clear();
    k.echo.clear();
    drain();
    Vkey::set_echo(Vkey::Echo_off);
    Vkey::set_irq(nullptr);
  }

  void TearDown() override
  {
    keyboard().state(0);
    drain();
    // The slot may be a local variable of the finished test, so it is unhooked before another
    // check() can read it.
    Vkey::set_irq(nullptr);
  }

  static std::string drain()
  {
    std::string s;
    // get() only looks at the oldest byte; the clear() in the loop step makes room for the next
    // one.
    for (int c; (c = Vkey::get()) != -1; Vkey::clear())
      s += static_cast<char>(c);
    return s;
  }
};

TEST_F(Vkey_test, KeysBecomeBytes)
{
  // The codes 10 and 13 both arrive as a carriage return, and 0x441 is cut to its low byte 0x41,
  // 'A'.
  struct { int key; char const *bytes; } const cases[] = {
    {'a', "a"}, {8, "\x7f"}, {10, "\r"}, {13, "\r"}, {0x441, "A"},
    {Filter_console::Key_del, "\e[3~"}, {Filter_console::Key_ins, "\e[2~"},
    {Filter_console::Key_end, "\e[4~"}, {Filter_console::Key_down, "\e[B"},
    {Filter_console::Key_pgdn, "\e[6~"}, {Filter_console::Key_left, "\e[D"},
    {Filter_console::Key_right, "\e[C"}, {Filter_console::Key_home, "\e[1~"},
    {Filter_console::Key_up, "\e[A"}, {Filter_console::Key_pgup, "\e[5~"},
    {Filter_console::Key_f1, "\eOP"},
  };
  for (auto const &c : cases)
    {
      keyboard().keys = {c.key};
      EXPECT_EQ(Vkey::check(), 1);
      EXPECT_EQ(drain(), c.bytes) << c.key;
    }
  EXPECT_EQ(keyboard().echo, "");
}

TEST_F(Vkey_test, EscAloneStopsAndAsksForTheDebugger)
{
  keyboard().keys = {'x', Filter_console::Key_esc, 'y'};
  EXPECT_EQ(Vkey::check(), 0);
  EXPECT_EQ(drain(), "x");
  EXPECT_EQ(keyboard().keys.size(), 1u);      // the rest waits
  EXPECT_EQ(Vkey::check(), 1);
  EXPECT_EQ(drain(), "y");
}

TEST_F(Vkey_test, EchoModes)
{
  struct { Vkey::Echo mode; char const *echo; } const cases[] = {
    {Vkey::Echo_off, ""},
    {Vkey::Echo_on, "a\r\r\e[A"},
    {Vkey::Echo_crlf, "a\r\n\r\n\e[A"},        // a line feed each, as "\r\n"
  };
  for (auto const &c : cases)
    {
      keyboard().echo.clear();
      Vkey::set_echo(c.mode);
      keyboard().keys = {'a', 13, 10, Filter_console::Key_up};
      Vkey::check();
      EXPECT_EQ(keyboard().echo, c.echo) << int(c.mode);
      EXPECT_EQ(drain(), "a\r\r\e[A");
    }
}

TEST_F(Vkey_test, FullRingDropsButEchoes)
{
  Vkey::set_echo(Vkey::Echo_on);
  // These 255 keys fill the ring of 256 slots; the '!' is the 256th key and finds no room, yet it
  // is echoed.
  for (int i = 0; i < 255; ++i)
    keyboard().keys.push_back('a' + i % 26);
  keyboard().keys.push_back('!');
  EXPECT_EQ(Vkey::check(), 1);
  EXPECT_EQ(keyboard().echo.size(), 256u);
  EXPECT_EQ(keyboard().echo.back(), '!');

  std::string got = drain();
  ASSERT_EQ(got.size(), 255u);
  // The last byte kept is that of i = 254: 254 % 26 is 20, so 'u'.
  EXPECT_EQ(got.back(), 'a' + 254 % 26);

  // Room again after reading.
  keyboard().keys = {'z'};
  Vkey::check();
  EXPECT_EQ(drain(), "z");
}

TEST_F(Vkey_test, NotifiesOnlyWhenTheRingWasEmpty)
{
  Counter line;
  Irq_line *bound = nullptr;
  Vkey::set_irq(&bound);

  keyboard().keys = {'a'};
  Vkey::check();
  EXPECT_EQ(line.hits, 0u);                    // nothing bound yet

  drain();
  bound = &line;
  // The ring is empty when 'a' enters, which sets the hit; 'b' finds 'a' waiting and adds none.
  keyboard().keys = {'a', 'b'};
  Vkey::check();
  EXPECT_EQ(line.hits, 1u);                    // once for the whole batch
  EXPECT_EQ(line.last_arg, 0u);

  keyboard().keys = {'c'};
  Vkey::check();
  EXPECT_EQ(line.hits, 1u);                    // the ring held keys already

  Vkey::check();                               // no key: no notification
  EXPECT_EQ(line.hits, 1u);

  EXPECT_EQ(drain(), "abc");
  keyboard().keys = {Filter_console::Key_up};
  Vkey::check();
  EXPECT_EQ(line.hits, 2u);
}

TEST_F(Vkey_test, EmptyRing)
{
  EXPECT_EQ(Vkey::get(), -1);
  // Clearing an empty ring must leave the read index alone, or the next get() would return a stale
  // byte.
  Vkey::clear();
  EXPECT_EQ(Vkey::get(), -1);
  keyboard().keys = {'q'};
  Vkey::check();
  Vkey::clear();
  // The second call finds the ring empty; if it moved the index, 'r' below would not be the oldest
  // key.
  Vkey::clear();
  EXPECT_EQ(Vkey::get(), -1);
  keyboard().keys = {'r'};
  Vkey::check();
  EXPECT_EQ(Vkey::get(), 'r');
  EXPECT_EQ(Vkey::get(), 'r');                 // get does not take it
}

}
