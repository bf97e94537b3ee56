/*
 * Drives the consoles with scripted fakes in place of devices: the base class, the multiplexer,
 * the kernel console with the C library's back end, and a UART whose registers are plain memory. A
 * fake records the text it accepts and hands out queued characters, so tests compare output,
 * console states and what is left in the queue. Tests of printed text point the back end at a fake
 * for a scope. The kernel console and the UART exist once per process, so the tests that use them
 * first silence what others registered and switch their own consoles off at the end.
 */
#include "console.h"

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <uart_pl011.h>
#include <zv/kernel_options.h>

#include "console_line.h"
#include "filter_console.h"
#include "kernel_console.h"
#include "kernel_fakes.h"
#include "kernel_uart.h"
#include "kip.h"
#include "mux_console.h"
#include "output_lock.h"
#include "proc.h"
#include "uart_regs.h"

namespace {

constexpr Mword In = Console::In, Out = Console::Out;

// A console that records what it is asked and answers from a script.
struct Fake_console : Console
{
  explicit Fake_console(Mword attr = In | Out, Mword st = Inenabled | Outenabled)
  : Console(st), attr(attr)
  {}

  int write(char const *s, size_t n) override
  {
    // A scripted failure returns before anything is recorded, so out and writes cover accepted
    // text only.
    if (write_result < 0)
      return write_result;
    // With write_limit 2 a write of 5 bytes takes 2 and answers 2; the caller has to come back for
    // the rest.
    size_t k = write_limit && write_limit < n ? write_limit : n;
    out.append(s, k);
    ++writes;
    // Sampled during the write, because the output routines have released the lock again by the
    // time a test can look.
    locked_at_write = Output_lock::owner() != Output_lock::Free;
    return k;
  }

  int getchar(bool blocking) override
  {
    // Counts the calls that asked to block. The fake itself does not wait: an empty script gives
    // -1 either way.
    blocking_reads += blocking;
    ++reads;
    if (in.empty())
      return -1;
    int c = in.front();
    in.pop_front();
    return c;
  }

  // An avail other than 2 is answered as it stands, even against the script: with avail 0 the fake
  // denies characters that are queued.
  int char_avail() const override
  { return avail != 2 ? avail : in.empty() ? 0 : 1; }

  Mword get_attributes() const override { return attr; }

  void type(std::string const &s)
  {
    // The cast keeps characters above 0x7f positive, so that none of them looks like the -1 that
    // means no character.
    for (char c : s)
      in.push_back(static_cast<unsigned char>(c));
  }

  Mword attr;
  std::string out;
  std::deque<int> in;
  int avail = 2;                 // 2: by the script
  int write_result = 0;          // negative: fail every write
  size_t write_limit = 0;        // 0: take everything
  unsigned writes = 0, reads = 0, blocking_reads = 0;
  bool locked_at_write = false;
};

// Sends the C library's back end to a console for a scope.
struct Capture
{
  // Remembers the console set before and puts it back at the end of the scope, so captures can
  // nest and a failed assertion that leaves the test still restores it.
  explicit Capture(Console *c) : old(Libc_backend::console()) { Libc_backend::set_console(c); }
  ~Capture() { Libc_backend::set_console(old); }
  Console *old;
};

// ------------------------------------------------------------ Console

TEST(Console, DefaultsAndTexts)
{
  Console c;
  EXPECT_EQ(c.state(), 0u);
  c.state(3);
  EXPECT_EQ(c.state(), 3u);
  EXPECT_EQ(c.write("abc", 3), 3);
  EXPECT_EQ(c.getchar(true), -1);
  EXPECT_EQ(c.char_avail(), -1);
  EXPECT_EQ(c.get_attributes(), 0u);

  // 0x203 has both enable bits and Failed, and Failed decides the state text. 0xb shows that other
  // higher bits change neither text.
  struct { Mword v; char const *mode, *state; } const cases[] = {
    {0, "      ", "Disabled       "},
    {1, "Output", "Output disabled"},
    {2, "Input ", "Input disabled "},
    {3, "InOut ", "Enabled        "},
    {0x203, "InOut ", "FAILED!        "},
    {0xb, "InOut ", "Enabled        "},
  };
  for (auto const &t : cases)
    {
      EXPECT_STREQ(Console::str_mode(t.v), t.mode) << t.v;
      EXPECT_STREQ(Console::str_state(t.v), t.state) << t.v;
    }

  // The index is the bit number. Bits 0 and 1 are the mode and have no kind name, and bits from 9
  // on lie past the last kind.
  char const *const kinds[] = {"???", "???", "Direct", "Uart", "UX", "Push", "Gzip",
                               "Buffer", "Kdb", "???", "???", "???"};
  for (unsigned bit = 0; bit < sizeof(kinds) / sizeof(kinds[0]); ++bit)
    EXPECT_STREQ(Console::str_attr(bit), kinds[bit]) << bit;
}

// -------------------------------------------------------- Mux_console

TEST(Mux_console, RegistrationLimitsAndPositions)
{
  Mux_console m;
  EXPECT_EQ(m.state(), 3u);
  Fake_console c[9];
  Fake_console failed(In | Out, 3 | Console::Failed);

  EXPECT_FALSE(m.register_console(&failed, 0));
  EXPECT_TRUE(m.register_console(&c[0], 0));
  EXPECT_TRUE(m.register_console(&c[1], 0));       // in front: c1 c0
  EXPECT_TRUE(m.register_console(&c[2], 5));       // 5 with 2 there: appended
  EXPECT_EQ(m.registered(0), &c[1]);
  EXPECT_EQ(m.registered(1), &c[0]);
  EXPECT_EQ(m.registered(2), &c[2]);
  EXPECT_TRUE(m.register_console(&c[3], 1));       // c1 c3 c0 c2
  EXPECT_EQ(m.registered(1), &c[3]);
  EXPECT_EQ(m.registered(2), &c[0]);
  // Positions 8 and 9 are refused although only four consoles are registered. 7 is accepted and
  // appends the fifth, since it lies behind the last one.
  EXPECT_FALSE(m.register_console(&c[4], 8));
  EXPECT_FALSE(m.register_console(&c[4], 9));
  EXPECT_TRUE(m.register_console(&c[4], 7));
  for (int i = 5; i < 8; ++i)
    EXPECT_TRUE(m.register_console(&c[i], 0));
  EXPECT_EQ(m.num_consoles(), 8u);
  EXPECT_FALSE(m.register_console(&c[8], 0));      // a ninth
  EXPECT_EQ(m.num_consoles(), 8u);
}

TEST(Mux_console, WriteGoesToEveryOutputConsole)
{
  Mux_console m;
  // b has only its input enabled and must stay empty. c takes output but fails, and the
  // multiplexer still answers the full length of 5.
  Fake_console a, b(In | Out, Console::Inenabled), c(Out, Console::Outenabled);
  c.write_result = -5;                              // errors do not matter
  m.register_console(&a, 7);
  m.register_console(&b, 7);
  m.register_console(&c, 7);
  EXPECT_EQ(m.write("hello", 5), 5);
  EXPECT_EQ(a.out, "hello");
  EXPECT_EQ(b.out, "");
  // c can only write, so the result is not narrowed to what all the consoles have in common.
  EXPECT_EQ(m.get_attributes(), In | Out);
}

TEST(Mux_console, GetcharAsksInputConsolesInOrder)
{
  Mux_console m;
  Fake_console off(In | Out, Console::Outenabled), a, b;
  m.register_console(&off, 0);
  m.register_console(&a, 1);
  m.register_console(&b, 2);
  off.type("o");
  b.type("b");
  EXPECT_EQ(m.getchar(false), 'b');
  EXPECT_EQ(off.reads, 0u);
  EXPECT_EQ(a.blocking_reads + b.blocking_reads, 0u);   // asked without blocking
  a.type("a");
  b.type("c");
  EXPECT_EQ(m.getchar(false), 'a');
  EXPECT_EQ(m.getchar(false), 'c');
  // The 'o' in off is still queued, yet the answer is none: a console with input off is not read.
  EXPECT_EQ(m.getchar(false), -1);
}

// A blocking read yields between rounds until a console has a character.
struct Late_console : Fake_console
{
  // Reads 1 to 3 answer none without touching the script; from the fourth on the fake answers. Its
  // counters reads and blocking_reads therefore miss the first three calls.
  int getchar(bool b) override { return ++tries < 4 ? -1 : Fake_console::getchar(b); }
  unsigned tries = 0;
};

TEST(Mux_console, BlockingGetcharWaits)
{
  Mux_console m;
  Late_console late;
  late.type("x");
  m.register_console(&late, 0);
  // The pause count is global and carries over between tests, so only the difference says
  // something: three empty rounds with a pause after each, then the fourth read returns at once.
  unsigned pauses = Proc::fake.pauses;
  EXPECT_EQ(m.getchar(true), 'x');
  EXPECT_EQ(late.tries, 4u);
  EXPECT_EQ(Proc::fake.pauses - pauses, 3u);
  EXPECT_EQ(late.blocking_reads, 0u);

  // Without an input console a blocking read gives up.
  Mux_console none;
  Fake_console out(Out, Console::Outenabled);
  none.register_console(&out, 0);
  EXPECT_EQ(none.getchar(true), -1);
}

TEST(Mux_console, CharAvail)
{
  // A waiting character anywhere gives 1. Otherwise one console that can tell is enough for 0, as
  // in {-1, 0}; -1 remains when none can tell or none is registered.
  struct { std::vector<int> answers; int want; } const cases[] = {
    {{}, -1},
    {{-1, -1}, -1},
    {{-1, 0}, 0},
    {{0, -1, 1}, 1},
    {{1, 0}, 1},
  };
  for (auto const &t : cases)
    {
      Mux_console m;
      std::deque<Fake_console> cons(t.answers.size());
      for (size_t i = 0; i < t.answers.size(); ++i)
        {
          cons[i].avail = t.answers[i];
          m.register_console(&cons[i], i);
        }
      EXPECT_EQ(m.char_avail(), t.want) << t.answers.size();
    }

  // Consoles with input off are not asked.
  Mux_console m;
  Fake_console off(In | Out, Console::Outenabled);
  off.avail = 1;
  m.register_console(&off, 0);
  EXPECT_EQ(m.char_avail(), -1);
}

TEST(Mux_console, PollInputKeepsOneCharacterAndLosesNone)
{
  Mux_console m;
  Fake_console a, b, c;
  m.register_console(&a, 0);
  m.register_console(&b, 1);
  m.register_console(&c, 2);
  a.avail = 0;
  a.type("a");                 // says none waits: not read
  b.type("bB");
  c.type("c");
  m.poll_input();
  EXPECT_EQ(a.reads, 0u);
  EXPECT_EQ(b.in.size(), 1u);  // one character is taken
  EXPECT_EQ(c.in.size(), 1u);  // the others wait where they are
  // While one is pending, polls take no more.
  m.poll_input();
  EXPECT_EQ(b.in.size(), 1u);
  EXPECT_EQ(m.getchar(false), 'b');

  m.poll_input();              // takes 'B' as pending
  c.type("d");
  m.poll_input();
  EXPECT_EQ(c.in.size(), 2u);
  std::string keys;
  // The pending 'B' comes out first, then the consoles are read in their order: a gives its
  // letter, b is empty by now, and c gives 'c' and 'd'.
  for (int ch; (ch = m.getchar(false)) != -1;)
    keys += char(ch);
  EXPECT_EQ(keys, "Bacd");     // a read asks without char_avail
}

TEST(Mux_console, InputBlockedUntilTheWordInput)
{
  Mux_console m;
  Fake_console a, off(In | Out, 0), out;
  m.register_console(&a, 0);
  m.register_console(&off, 1);
  Capture cap(&out);

  m.block_input();
  // The first three letters match and 'x' does not, so the match falls back to its start, and the
  // "in" typed next counts as a new beginning.
  a.type("inpx");
  EXPECT_EQ(m.getchar(false), -1);
  EXPECT_TRUE(a.in.empty());           // swallowed
  // The word may come in pieces, from any console, whatever its state.
  a.type("in");
  EXPECT_TRUE(m.input_blocked());
  off.type("pu");
  EXPECT_EQ(m.getchar(false), -1);
  EXPECT_TRUE(off.in.empty());
  a.type("tz");
  // input_blocked is more than a query: it reads what waits. Here it takes the 't' that completes
  // the word and answers false in the same call, leaving the 'z' behind it unread.
  EXPECT_FALSE(m.input_blocked());
  EXPECT_EQ(out.out, "\r\nJDB: Input activated.\r\n");
  EXPECT_EQ(m.getchar(false), 'z');    // after the word: read as usual

  // A mismatch starts over, and the mismatching letter is not compared.
  m.block_input();
  // After "inp" the second 'i' arrives where 'u' is due. It resets the match without counting as a
  // new first letter, and the remaining "nput" has no 'i', so input stays blocked.
  a.type("inpinput");
  EXPECT_TRUE(m.input_blocked());
  a.type("input");
  EXPECT_FALSE(m.input_blocked());
}

TEST(Mux_console, InputBlockedForSomeTime)
{
  Mux_console m;
  Fake_console a;
  m.register_console(&a, 0);
  Kip *k = fake_kip();
  if (Kip::k() != k)                   // another test had its own page
    Kip::init(k);
  k->set_clock_us(1000);
  // Blocked at 1000 for 500: the end itself, 1500, still counts as blocked and swallows 'x', while
  // at 1501 'y' is read.
  m.block_input_for(500);
  a.type("x");
  k->set_clock_us(1500);
  EXPECT_EQ(m.getchar(false), -1);
  EXPECT_TRUE(a.in.empty());
  a.type("y");
  k->set_clock_us(1501);
  EXPECT_EQ(m.getchar(false), 'y');
  EXPECT_FALSE(m.input_blocked());
}

TEST(Mux_console, ChangeStateAndExclusive)
{
  Mux_console m;
  Fake_console uart(Console::Uart | 3), push(Console::Push | 2), gzip(Console::Gzip | 1, 0),
               buf(Console::Buffer | 1);
  m.register_console(&uart, 0);
  m.register_console(&push, 1);
  m.register_console(&gzip, 2);
  m.register_console(&buf, 3);

  EXPECT_EQ(m.find_console(Console::Gzip), &gzip);
  // One matching bit is enough, and the first console in order wins: push stands at 1, before gzip
  // at 2.
  EXPECT_EQ(m.find_console(Console::Gzip | Console::Push), &push);
  EXPECT_EQ(m.find_console(Console::Kdb), nullptr);

  // Input of the push console off, nothing else touched.
  m.change_state(Console::Push, 0, ~Console::Inenabled, 0);
  EXPECT_EQ(push.state(), Console::Outenabled);
  EXPECT_EQ(uart.state(), 3u);
  // Everything but Uart gets bit 4.
  m.change_state(0, Console::Uart, ~0UL, 0x10);
  EXPECT_EQ(uart.state(), 3u);
  EXPECT_EQ(push.state(), 0x12u);
  EXPECT_EQ(gzip.state(), 0x10u);

  // One slot for each registered console; the array must be at least that long.
  Mword saved[4];
  m.save_states(saved);

  // gzip gets both enable bits and the others lose theirs. The extra bit 0x10 survives in each
  // state that had it, so push goes from 0x12 to 0x10.
  m.start_exclusive(Console::Gzip);
  EXPECT_EQ(gzip.state(), 0x13u);
  EXPECT_EQ(uart.state(), 0u);
  EXPECT_EQ(push.state(), 0x10u);
  EXPECT_EQ(buf.state(), 0x10u);

  // The end does not bring back the earlier states. It takes both enable bits from gzip and gives
  // both to the others, so push ends with 0x13 though it began with 0x12. Only the saved states
  // undo that.
  m.end_exclusive(Console::Gzip);
  EXPECT_EQ(gzip.state(), 0x10u);
  EXPECT_EQ(uart.state(), 3u);
  EXPECT_EQ(push.state(), 0x13u);
  EXPECT_EQ(buf.state(), 0x13u);

  m.restore_states(saved);
  EXPECT_EQ(uart.state(), 3u);
  EXPECT_EQ(push.state(), 0x12u);
  EXPECT_EQ(gzip.state(), 0x10u);
  EXPECT_EQ(buf.state(), 0x13u);
}

TEST(Mux_console, ListConsoles)
{
  Mux_console m;
  Fake_console uart(Console::Uart | 3), gz(Console::Gzip | 0x400 | 1, 1), out;
  m.register_console(&uart, 0);
  m.register_console(&gz, 1);
  // Failed is set after registration, because register_console refuses a console that already has
  // it.
  gz.state(Console::Failed | 1);
  Capture cap(&out);
  m.list_consoles();
  EXPECT_EQ(out.out,
            "  0000000b  InOut   (Enabled        )  Uart \r\n"
            "  00000441  Output  (FAILED!        )  Gzip ??? \r\n");
  EXPECT_TRUE(out.locked_at_write);
}

// A console that lost its device: input on, but the filter answers -1.
TEST(Mux_console, InputPossible)
{
  Fake_console off_line(Console::Uart | 3, Console::Outenabled);
  Filter_console dead(&off_line, 10);
  Fake_console cannot_tell, input_off(In | Out, Console::Outenabled), line(Console::Uart | 3);
  cannot_tell.avail = -1;
  Filter_console alive(&line, 10);

  // A console counts when its input is on and char_avail does not answer -1. line has nothing
  // queued and answers 0, which is enough; cannot_tell is enabled but answers -1.
  struct { std::vector<Console *> cons; bool want; } const cases[] = {
    {{}, false},
    {{&input_off}, false},
    {{&cannot_tell}, false},
    {{&dead, &input_off}, false},
    {{&dead, &alive}, true},
    {{&line}, true},
  };
  for (auto const &t : cases)
    {
      Mux_console m;
      for (Console *c : t.cons)
        m.register_console(c, 7);
      EXPECT_EQ(m.input_possible(), t.want) << t.cons.size();
    }
}

// ------------------------------------------------ Kernel_console, back end

Kernel_console *kernel_console()
{
  // Whichever test needs the console first builds it, so tests can run alone or in another order.
  // A second init stops the kernel, hence the check.
  if (!Kernel_console::constructed())
    Kernel_console::init();
  return Kernel_console::console();
}

TEST(Console_kernel, BuiltOnceForTheBackEnd)
{
  Kernel_console *k = kernel_console();
  EXPECT_EQ(Libc_backend::console(), k);
  EXPECT_EQ(k->state(), 3u);
  EXPECT_THROW(Kernel_console::init(), Kernel_stop);
}

TEST(Console_kernel, BlockingGetcharRetries)
{
  Kernel_console *k = kernel_console();
  // The kernel console keeps the pointer after this test ends, so late must be static. registered
  // is static too, so that repeating the test in one process does not register it twice.
  static Late_console late;
  static bool registered = k->register_console(&late, 7);
  ASSERT_TRUE(registered);
  // Selects every console and keeps no state bit, which silences what other tests registered. late
  // is then enabled alone, and its tries start over in case the test runs again.
  k->change_state(0, 0, 0, 0);
  late.state(3);
  late.tries = 0;
  late.type("q");
  unsigned pauses = Proc::fake.pauses;
  EXPECT_EQ(k->getchar(true), 'q');
  EXPECT_EQ(late.blocking_reads, 0u);
  EXPECT_EQ(Proc::fake.pauses - pauses, 3u);
  EXPECT_EQ(k->getchar(false), -1);
  // late stays registered, so its input is turned off for the tests that follow.
  late.state(0);
}

TEST(Console_backend, LineFeedsBecomeCrLf)
{
  struct { char const *in; char const *out; } const cases[] = {
    {"", ""},
    {"abc", "abc"},
    {"\n", "\r\n"},
    {"a\nb\n\nc", "a\r\nb\r\n\r\nc"},
  };
  for (auto const &t : cases)
    {
      Fake_console c;
      Capture cap(&c);
      // The back end answers 1 for success, not a byte count, so even the empty text gives 1.
      EXPECT_EQ(Libc_backend::write(t.in, strlen(t.in)), 1);
      EXPECT_EQ(c.out, t.out);
    }
}

// Writes of the virtual log ('L') and of the kernel ('K') in turn: a
// line holds text of one of them only, and the log's line cut by the
// kernel's comes again whole.
TEST(Console_backend, LogAndKernelTextKeepToTheirLines)
{
  struct Write
  {
    char source;
    char const *text;
  };
  struct Case
  {
    char const *what;
    std::vector<Write> writes;
    char const *out;
  };
  // One byte more than the log line buffer repeats. The length is then only marked as too long, so
  // after the kernel's line 'y' goes on without the text before it.
  std::string const long_part(Console_line::Max_repeat + 1, 'x');
  // In the KIP case the log leaves 8 characters unfinished; the kernel's text gets a line feed
  // first, and the log's next piece is preceded by those 8. In the Warning case the kernel's text
  // brings its own line feed, so none is added. There "ab" comes again before 'c' but not before
  // 'd', since the repeat clears the cut mark.
  Case const cases[] = {
    {"whole lines in turn", {{'L', "a\n"}, {'K', "b\n"}, {'L', "c\n"}}, "a\r\nb\r\nc\r\n"},
    {"a kernel block inside a log line",
     {{'L', "  KIP @ "}, {'K', "Cache config: ON\nID\n"}, {'L', "40002000\n"}},
     "  KIP @ \r\nCache config: ON\r\nID\r\n  KIP @ 40002000\r\n"},
    {"kernel text that starts its own line",
     {{'L', "ab"}, {'K', "\nWarning\n"}, {'L', "c"}, {'L', "d\n"}},
     "ab\r\nWarning\r\nabcd\r\n"},
    {"a kernel line without an end before log text",
     {{'K', "skipping(1)"}, {'L', "RACE: ok\n"}}, "skipping(1)\r\nRACE: ok\r\n"},
    {"log text before the cut is repeated from the line's start only",
     {{'L', "one\ntw"}, {'K', "k\n"}, {'L', "o\n"}}, "one\r\ntw\r\nk\r\ntwo\r\n"},
    {"kernel pieces of one line stay together", {{'K', "Calibrating... "}, {'K', "done.\n"}},
     "Calibrating... done.\r\n"},
    {"too long a log line is only cut",
     {{'L', long_part.c_str()}, {'K', "k\n"}, {'L', "y\n"}},
     nullptr},
  };
  for (Case const &c : cases)
    {
      Fake_console fc;
      Capture cap(&fc);
      for (Write const &w : c.writes)
        {
          if (w.source == 'L')
            EXPECT_EQ(Libc_backend::log_write(w.text, strlen(w.text)), 1) << c.what;
          else
            EXPECT_EQ(Libc_backend::write(w.text, strlen(w.text)), 1) << c.what;
        }
      std::string const want = c.out ? std::string(c.out) : long_part + "\r\nk\r\ny\r\n";
      EXPECT_EQ(fc.out, want) << c.what;
    }
}

TEST(Console_backend, ShortWritesAreRepeated)
{
  Fake_console c;
  c.write_limit = 2;
  Capture cap(&c);
  EXPECT_EQ(Libc_backend::write("hello\nworld", 11), 1);
  EXPECT_EQ(c.out, "hello\r\nworld");
  // "hello" goes out in pieces of 2, 2 and 1, the line end is one write of 2 bytes, and "world"
  // again takes three.
  EXPECT_EQ(c.writes, 3u + 1u + 3u);
}

TEST(Console_backend, ErrorsAndNoConsole)
{
  Fake_console c;
  c.write_result = -1;
  {
    Capture cap(&c);
    // Plain text and a line feed are written separately, so both are tried against the failing
    // console.
    EXPECT_EQ(Libc_backend::write("x", 1), 0);
    EXPECT_EQ(Libc_backend::write("\n", 1), 0);
    EXPECT_EQ(Libc_backend::locked_printf("%d", 5), -1);
  }
  Capture none(nullptr);
  // Without a console the text is dropped and still reported as success, so callers do not take it
  // for an error; the formatted routine answers its length, 4.
  EXPECT_EQ(Libc_backend::write("lost", 4), 1);
  EXPECT_EQ(Libc_backend::locked_write("lost", 4), 1);
  EXPECT_EQ(Libc_backend::locked_printf("%s", "lost"), 4);
}

TEST(Console_backend, OutputRoutinesHoldTheLock)
{
  Fake_console c;
  Capture cap(&c);
  // Interrupts are on beforehand, since only then does the check below show whether the routine
  // left them off.
  Proc::sti();
  // The result counts the formatted text, 5 characters, not the 6 bytes that reach the console
  // with the added carriage return.
  EXPECT_EQ(Libc_backend::locked_printf("%s=%d\n", "x", 42), 5);
  EXPECT_EQ(c.out, "x=42\r\n");
  EXPECT_TRUE(c.locked_at_write);
  EXPECT_EQ(Output_lock::owner(), Output_lock::Free);
  EXPECT_FALSE(Proc::irqs_disabled());
  c.locked_at_write = false;
  EXPECT_EQ(Libc_backend::locked_write("y", 1), 1);
  EXPECT_TRUE(c.locked_at_write);
  Proc::cli();
}

// ------------------------------------------------------------ UART

// Register blocks on memory: where each register lies and how wide the
// bus access is.
TEST(Console_uart, RegisterBlocks)
{
  alignas(8) unsigned char mem[64];
  Address base = reinterpret_cast<Address>(mem);
  // Byte i holds 0xa0 + i, so each value read tells which bytes it came from: 16 bits at offset 2
  // give 0xa3a2 in little-endian order.
  auto fill = [&] { for (unsigned i = 0; i < sizeof(mem); ++i) mem[i] = 0xa0 + i; };
  auto word = [&](unsigned off) { uint32_t v; memcpy(&v, mem + off, 4); return v; };

  fill();
  Uart_regs_native n(base, 0);
  EXPECT_EQ(n.addr(6), base + 6);
  EXPECT_EQ(n.read8(1), 0xa1);
  EXPECT_EQ(n.read16(2), 0xa3a2);
  EXPECT_EQ(n.read32(4), 0xa7a6a5a4u);
  n.write8(1, 0x11);
  n.write16(2, 0x2222);
  EXPECT_EQ(word(0), 0x222211a0u);

  fill();
  // The second argument is the register shift: register 3 with shift 1 lies at byte 6.
  Uart_regs_16 h(base, 1);
  EXPECT_EQ(h.addr(3), base + 6);
  EXPECT_EQ(h.read8(1), 0xa2);                 // low byte of a 16-bit read
  EXPECT_EQ(h.read32(1), 0xa3a2u);             // never wider than 16
  // Register 1 is at byte 2. The value is cut to 0x5678, and bytes 0 and 1 keep their fill, which
  // gives 0x5678a1a0.
  h.write32(1, 0x12345678);                    // a 16-bit write
  EXPECT_EQ(word(0), 0x5678a1a0u);

  fill();
  Uart_regs_32 w(base, 2);
  EXPECT_EQ(w.addr(2), base + 8);
  EXPECT_EQ(w.read8(1), 0xa4);                 // low 8 bits of a 32-bit read
  EXPECT_EQ(w.read16(1), 0xa5a4);
  // The access is 32 bits wide even for a byte, so the three upper bytes of the word become 0
  // instead of keeping their fill.
  w.write8(1, 0x7f);                           // a 32-bit write
  EXPECT_EQ(word(4), 0x7fu);

  fill();
  Uart_regs_64 d(base, 3);
  EXPECT_EQ(d.addr(1), base + 8);
  EXPECT_EQ(d.read32(1), 0xabaaa9a8u);
  d.write32(1, 0xcafef00d);                    // value low, 0 high
  EXPECT_EQ(word(8), 0xcafef00du);
  EXPECT_EQ(word(12), 0u);
}

// The kernel UART exists once per process, so its whole life is one test:
// before it exists, set-up from the options, its console behind the filter
// on the kernel console, serial escape, fatal option values.
struct Uart_memory
{
  alignas(4096) uint32_t reg[1024] = {};
  // off is in bytes. The largest one used is the control register, 0x30, with shift 3: 0x180, well
  // inside the page.
  uint32_t &at(unsigned off) { return reg[off / 4]; }
  Address base() const { return reinterpret_cast<Address>(reg); }
};

TEST(Console_uart, Life)
{
  using namespace Zv_kernel_options;
  using Zv::Uart_pl011;
  Kernel_console *k = kernel_console();
  k->change_state(0, 0, 0, 0);
  Fake_console out;
  // Static, because the UART outlives this test and keeps using the registers' address.
  static Uart_memory mem;
  Options &o = fake_koptions();
  o = Options{};

  // Nothing there yet: nothing happens, nothing is printed.
  ASSERT_FALSE(Kernel_uart::constructed());
  EXPECT_EQ(Kernel_uart::filter(), nullptr);
  Kernel_uart::direct_write("early\n", 6);
  EXPECT_EQ(mem.at(Uart_pl011::DR), 0u);
  Kernel_uart::serial_esc_mode = Kernel_uart::Serial_esc_irq;
  {
    Capture cap(&out);
    Kernel_uart::serial_esc_setup();
    // With -noserial stage 1 builds nothing.
    o.flags = F_noserial;
    o.uart.access_type = Uart_type_mmio;
    Kernel_uart::init(1);
  }
  EXPECT_FALSE(Kernel_uart::constructed());
  EXPECT_EQ(out.out, "");

  // A memory-mapped UART waits for stage 1; without a base it is refused.
  o.flags = 0;
  Kernel_uart::init(0);
  EXPECT_FALSE(Kernel_uart::constructed());
  {
    Capture cap(&out);
    Kernel_uart::init(1);
  }
  // The refused set-up still leaves the object built, listed for power management and with its
  // filter on the kernel console; only the driver is lacking. That is why setup alone can bring it
  // up later, and a second init is fatal.
  ASSERT_TRUE(Kernel_uart::constructed());
  EXPECT_EQ(out.out, "Comport/base 0x0003 is not accepted by the uart driver!\r\n");
  Kernel_uart *u = Kernel_uart::instance();
  EXPECT_EQ(u->state(), 0u);
  EXPECT_EQ(u->irq(), -1);
  EXPECT_FALSE(Kernel_uart::driver_constructed());
  EXPECT_EQ(Pm_object::pm_list(0), u);
  EXPECT_EQ(k->registered(0), Kernel_uart::filter());
  EXPECT_EQ(Kernel_uart::filter()->state(), 3u);
  EXPECT_EQ(Kernel_uart::filter()->get_attributes(), 0xbu);
  EXPECT_THROW(Kernel_uart::init(1), Kernel_stop);          // only once

  // With a base: the driver on a 32-bit register block.
  mem.at(Uart_pl011::FR) = Uart_pl011::FR_RXFE;
  o.flags = F_uart_base | F_uart_irq | F_uart_baud;
  o.uart.base_address = mem.base();
  o.uart.reg_shift = 0;
  o.uart.irqno = 33;
  o.uart.baud = 9600;
  o.uart.base_baud = 0;
  EXPECT_TRUE(Kernel_uart::setup());
  EXPECT_EQ(u->state(), 3u);
  EXPECT_EQ(u->irq(), 33);
  EXPECT_EQ(mem.at(Uart_pl011::CR), Uart_pl011::CR_ENABLE);
  EXPECT_EQ(mem.at(Uart_pl011::LCR_H), Uart_pl011::LCR_H_8N1_FIFO);   // change_mode ran

  // Text through the kernel console reaches the data register.
  Kernel_uart::filter()->state(3);
  EXPECT_EQ(k->write("hi", 2), 2);
  // The data register is a plain word here and keeps only the last byte written, the 'i' of "hi".
  EXPECT_EQ(mem.at(Uart_pl011::DR), 'i');
  Kernel_uart::direct_write("z", 1);
  EXPECT_EQ(mem.at(Uart_pl011::DR), 'z');
  // A received byte comes through the filter.
  EXPECT_EQ(k->getchar(false), -1);
  mem.at(Uart_pl011::FR) = 0;
  mem.at(Uart_pl011::DR) = 'k';
  EXPECT_EQ(k->getchar(false), 'k');
  // Reading does not empty a plain word. Without the flag set again, each further read would
  // deliver another 'k'.
  mem.at(Uart_pl011::FR) = Uart_pl011::FR_RXFE;
  EXPECT_EQ(k->char_avail(), 0);

  // Serial escape: no interrupt lines yet, so the tick polls.
  out.out.clear();
  {
    Capture cap(&out);
    Kernel_uart::serial_esc_mode = Kernel_uart::Serial_esc_irq;
    Kernel_uart::serial_esc_setup();
    EXPECT_EQ(Kernel_uart::serial_esc_mode, Kernel_uart::Serial_esc_noirq);
    EXPECT_EQ(out.out, "SERIAL ESC: No IRQ for specified uart port.\r\n"
                       "Using serial hack in slow timer handler.\r\n");

    out.out.clear();
    // Without the interrupt flag the UART has no interrupt number, which adds the line "not
    // supported". setup runs again so that the changed options take effect.
    o.flags &= ~F_uart_irq;
    EXPECT_TRUE(Kernel_uart::setup());
    Kernel_uart::serial_esc_mode = Kernel_uart::Serial_esc_irq;
    Kernel_uart::serial_esc_setup();
    EXPECT_EQ(Kernel_uart::serial_esc_mode, Kernel_uart::Serial_esc_noirq);
    EXPECT_EQ(out.out, "SERIAL ESC: not supported\r\n"
                       "SERIAL ESC: No IRQ for specified uart port.\r\n"
                       "Using serial hack in slow timer handler.\r\n");

    out.out.clear();
    Kernel_uart::serial_esc_mode = Kernel_uart::Serial_esc_off;
    Kernel_uart::serial_esc_setup();
    EXPECT_EQ(out.out, "");
  }

  // Power management: off and on again; the receive interrupt is left
  // alone while the tick polls.
  mem.at(Uart_pl011::IMSC) = 0;
  // The mode is set by hand, since the set-up above fell back to polling. In this mode resume
  // unmasks the receive and receive-timeout interrupts.
  Kernel_uart::serial_esc_mode = Kernel_uart::Serial_esc_irq;
  u->pm_resume(0);
  EXPECT_EQ(u->state(), 3u);
  EXPECT_EQ(mem.at(Uart_pl011::IMSC), Uart_pl011::IMSC_RX | Uart_pl011::IMSC_RT);
  u->pm_suspend(0);
  EXPECT_EQ(u->state(), 0u);
  EXPECT_EQ(mem.at(Uart_pl011::IMSC), 0u);
  Kernel_uart::serial_esc_mode = Kernel_uart::Serial_esc_noirq;
  u->pm_resume(0);
  EXPECT_EQ(mem.at(Uart_pl011::IMSC), 0u);
  EXPECT_THROW(u->pm_suspend(1), Kernel_stop);

  // Fatal option values.
  struct { uint8_t access, shift; char const *msg; } const fatal[] = {
    {Uart_type_ioport, 0, "cannot use IO-Port based uart\n"},
    {Uart_type_mmio, 4, "UART: illegal reg shift value: 4"},
  };
  o.flags |= F_uart_base;
  for (auto const &f : fatal)
    {
      o.uart.access_type = f.access;
      o.uart.reg_shift = f.shift;
      try
        {
          Kernel_uart::setup();
          // Reached only when setup returns. The failure is recorded without ending the test, so
          // the next case still runs.
          ADD_FAILURE() << f.msg;
        }
      catch (Kernel_stop const &e)
        {
          EXPECT_STREQ(e.what(), f.msg);
        }
    }

  // An access type the driver does not know: refused like a missing base.
  out.out.clear();
  o.uart.access_type = 7;
  o.uart.base_address = 0x1c090000;
  {
    Capture cap(&out);
    EXPECT_FALSE(Kernel_uart::setup());
  }
  EXPECT_EQ(out.out, "Comport/base 0x1c090000 is not accepted by the uart driver!\r\n");

  // Every register shift works: the control register moves with it.
  o.uart.access_type = Uart_type_mmio;
  o.uart.base_address = mem.base();
  for (uint8_t shift = 1; shift <= 3; ++shift)
    {
      o.uart.reg_shift = shift;
      // The receive-empty flag must lie at the shifted place before setup, as it did for shift 0.
      // With shift 3 the flag register moves from 0x18 to 0xc0.
      mem.at(Uart_pl011::FR << shift) = Uart_pl011::FR_RXFE;
      EXPECT_TRUE(Kernel_uart::setup());
      EXPECT_EQ(mem.at(Uart_pl011::CR << shift), Uart_pl011::CR_ENABLE) << int(shift);
    }

  // The filter stays on the kernel console for the rest of the process, so it is silenced, and the
  // shared options are cleared for later tests.
  Kernel_uart::filter()->state(0);
  Kernel_uart::serial_esc_mode = Kernel_uart::Serial_esc_off;
  o = Options{};
}

}
