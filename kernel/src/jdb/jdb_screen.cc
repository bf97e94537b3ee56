// The debugger's screen: a VT100 terminal of screen_width columns and
// screen_height lines behind the kernel console, with the prompt or a
// status line on its last line.

#include <string.h>

#include "format.h"
#include "jdb.h"
#include "jdb_prompt_ext.h"
#include "kernel_console.h"
#include "string_buffer.h"
#include "timer.h"

// The prompt and status line go to row screen_height, so a change moves them too; the report
// raises both sizes for a while.
constinit unsigned Jdb::screen_height = 25;
constinit unsigned Jdb::screen_width = 80;
// Holds a whole escape sequence, which prompt_color_on writes as it stands.
constinit char Jdb::prompt_color[31] = "\e[32m";
constinit bool Jdb::direct_console_output = true;
constinit char const Jdb::separator[] =
  "-----------------------------------------------------------------------";
// 71 dashes and the terminating NUL.
static_assert(sizeof(Jdb::separator) == 72);
// Constant initialisation makes the list empty before any constructor can run.
constinit Jdb_prompt_ext *Jdb_prompt_ext::_first = nullptr;

Kernel_console *Jdb::kernel_console() { return Kernel_console::console(); }

int Jdb::vprintf(char const *fmt, va_list args)
{ return Libc_backend::locked_vprintf(fmt, args); }

int Jdb::printf(char const *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  int n = vprintf(fmt, args);
  va_end(args);
  return n;
}

void Jdb::write(char const *text, size_t len) { Libc_backend::locked_write(text, len); }

// Terminal rows and columns count from 1, so 0 is taken as 1.
void Jdb::cursor(unsigned row, unsigned col)
{ printf("\e[%u;%uH", row ? row : 1, col ? col : 1); }

// Two zeros give the whole screen back to scrolling.
void Jdb::scroll_region(unsigned top, unsigned bottom)
{
  if (!top && !bottom)
    printf("\e[r");
  else
    printf("\e[%u;%ur", top, bottom);
}

void Jdb::clear_screen(int mode)
{
  Output_lock::Guard g;
  if (mode == 1)
    {
      cursor(screen_height, 1);
      for (unsigned i = 0; i < screen_height; ++i)
        write("\n", 1);
      write("\e[K", 3);
    }
  else
    {
      cursor(1, 1);
      for (unsigned i = 0; i + 1 < screen_height; ++i)
        write("\e[K\n", 4);
    }
  cursor(1, 1);
}

void Jdb::print_dash_line()
{
  Output_lock::Guard g;
  for (unsigned i = 0; i < screen_width; ++i)
    write("-", 1);
}

void Jdb::clear_prompt_input()
{
  // Columns count from 1, so the input starts one behind the prompt's length.
  cursor(screen_height, prompt_len() + 1);
  write("\e[K", 3);
}

void Jdb::prompt_color_on() { write(prompt_color, strlen(prompt_color)); }

void Jdb::color_off() { write("\e[m", 3); }

void Jdb::prompt_ext_all()
{
  for (Jdb_prompt_ext *e = Jdb_prompt_ext::first(); e; e = e->next())
    e->ext();
}

void Jdb::update_prompt_ext_all()
{
  for (Jdb_prompt_ext *e = Jdb_prompt_ext::first(); e; e = e->next())
    e->update();
}

void Jdb::print_prompt()
{
  Output_lock::Guard g;
  prompt_ext_all();
  // Both texts must stay five characters long to match the length given here.
  write(short_mode ? "jdb: " : "jdb# ", 5);
}

void Jdb::show_prompt()
{
  // Keeps colour, prompt and reset together. print_prompt takes the same guard again, so the lock
  // must allow nesting.
  Output_lock::Guard g;
  prompt_color_on();
  print_prompt();
  color_off();
}

// Returns s itself when no sequence starts there. A sequence cut off before its "m" yields the
// terminating NUL, so a caller's loop still ends.
char const *Jdb::skip_color(char const *s)
{
  if (s[0] != '\e' || s[1] != '[')
    return s;
  s += 2;
  while (*s && *s != 'm')
    ++s;
  return *s ? s + 1 : s;
}

// Counts the columns that text takes: "\e[1;32mab\e[mc\e[" gives 3, as the unfinished sequence at
// the end adds nothing.
unsigned Jdb::visible_len(char const *s)
{
  unsigned n = 0;
  while (*s)
    if (char const *e = skip_color(s); e != s)
      s = e;
    else
      {
        ++n;
        ++s;
      }
  return n;
}

// w tracks the columns still free: the title or prompt takes its share, then the formatted text,
// and right is set against the right edge of the rest.
void Jdb::printf_statline(char const *title, char const *right, char const *fmt, ...)
{
  // The free width is at most a line of the widest screen.
  static char line[600];
  Output_lock::Guard g;
  cursor(screen_height, 1);
  int w = screen_width;
  prompt_color_on();
  if (title)
    {
      printf("%s: ", title);
      w -= strlen(title) + 2;
    }
  else
    {
      print_prompt();
      w -= prompt_len();
    }
  color_off();

  // The format "_" counts as no text, just like null.
  if (fmt && strcmp(fmt, "_") && w > 0)
    {
      va_list args;
      va_start(args, fmt);
      // The size includes the NUL, so the text fills at most w - 1 columns and one stays free.
      Format::vformat_buffer(line, unsigned(w) < sizeof(line) ? w : sizeof(line), fmt, args);
      va_end(args);
      write(line, strlen(line));
      // Colour sequences take no columns, so only visible characters are subtracted.
      w -= visible_len(line);
    }

  // With 20 columns free, up to 18 visible characters are padded on the left to 20. Longer text is
  // cut to 16, which with the blank and the dots makes 20 again. With four columns or fewer, text
  // that does not fit is dropped.
  if (!right)
    write("\e[K", 3);
  else if (int(visible_len(right)) < w - 1)
    printf("%*.*s", w, w, right);
  else if (w > 4)
    printf(" %*.*s...", w - 4, w - 4, right);
}

// The place in letters is the offset of the ANSI foreground colour: "r" at 1 gives 31, "w" at 7
// gives 37. Capitals give the same code; 0 means an unknown letter.
int Jdb::color_code(int letter)
{
  static char const letters[] = "nrgybmcw";
  int lower = letter >= 'A' && letter <= 'Z' ? letter - 'A' + 'a' : letter;
  for (int i = 0; letters[i]; ++i)
    if (letters[i] == lower)
      return 30 + i;
  return 0;
}

// A capital adds the bold attribute: "R" makes "\e[31;1m". An unknown letter returns 0 and keeps
// the colour in force.
int Jdb::set_prompt_color(int letter)
{
  int code = color_code(letter);
  if (!code)
    return 0;
  if (letter >= 'A' && letter <= 'Z')
    Format::format_buffer(prompt_color, sizeof(prompt_color), "\e[%u;%dm", code, 1);
  else
    Format::format_buffer(prompt_color, sizeof(prompt_color), "\e[%um", code);
  return 1;
}

// Echoes in short mode only, but returns c either way.
int Jdb::echo_char(int c)
{
  if (short_mode)
    {
      char ch = c;
      write(&ch, 1);
    }
  return c;
}

// ------------------------------------------------------------ formatting

namespace {

// Subtracts unsigned, so the most negative value gives 2^63 without signed overflow.
Unsigned64 magnitude(Signed64 v) { return v < 0 ? Unsigned64(0) - Unsigned64(v) : Unsigned64(v); }

// Zero gets a blank in place of the sign, which keeps columns aligned.
bool write_sign(String_buffer *b, Signed64 v)
{ return b->printf("%c", v < 0 ? '-' : v == 0 ? ' ' : '+'); }

unsigned long ul(Unsigned64 v) { return static_cast<unsigned long>(v); }

}

// Picks the unit that keeps the leading number below 1000 and cuts the rest without rounding: 1500
// s prints as " 25:00 M  ". The limit of 1000 hours is tested before the sign, so such values show
// none.
int Jdb::write_ns(String_buffer *b, Signed64 ns, bool sign)
{
  Unsigned64 const v = magnitude(ns);
  Unsigned64 const us = 1000, ms = 1000 * us, s = 1000 * ms, min = 60 * s, h = 60 * min;
  if (v >= 1000 * h)
    return b->printf(">999 h ");
  if (sign && !write_sign(b, ns))
    return 0;
  if (v >= 1000 * min)
    return b->printf("%3lu:%02lu h  ", ul(v / h), ul(v % h / min));
  if (v >= 1000 * s)
    return b->printf("%3lu:%02lu M  ", ul(v / min), ul(v % min / s));
  if (v >= s)
    return b->printf("%3lu.%03lu s ", ul(v / s), ul(v % s / ms));
  if (v >= ms)
    return b->printf("%3lu.%03lu ms", ul(v / ms), ul(v % ms / us));
  if (v)
    return b->printf("%3lu.%03lu u ", ul(v / us), ul(v % us));
  return b->printf("  0       ");
}

// Multiplies in 32-bit halves: top collects the product from bit 32 up, bottom the lowest 32 bits.
// With mult 0x80000000 and shift 1, 3 ticks give top 1 and bottom 0x80000000, hence (1 << 1) | 1 =
// 3 ns.
Unsigned64 Jdb::tsc_to_ns(Unsigned64 ticks)
{
  // The 96-bit product ticks * mult, shifted right by 32 - shift.
  Timer::Scale const sc = Timer::ns_scale();
  Unsigned64 const lo = Unsigned64(Unsigned32(ticks)) * sc.mult;
  Unsigned64 const top = Unsigned64(Unsigned32(ticks >> 32)) * sc.mult + (lo >> 32);
  Unsigned32 const bottom = Unsigned32(lo);
  // Handled apart because the last line would shift a 32-bit value by 32, which is undefined.
  if (!sc.shift)
    return top;
  if (sc.shift >= 32)
    return (top << 32) | bottom;
  return (top << sc.shift) | (bottom >> (32 - sc.shift));
}

int Jdb::write_tsc(String_buffer *b, Signed64 ticks, bool sign)
{
  // The scaling is unsigned, so the sign is taken off here and put back for write_ns.
  Signed64 ns = tsc_to_ns(magnitude(ticks));
  return write_ns(b, ticks < 0 ? -ns : ns, sign);
}

int Jdb::write_tsc_s(String_buffer *b, Signed64 ticks, bool sign)
{
  // The sign comes from the ticks, so a negative time below one microsecond still shows "-" before
  // zeros.
  if (sign && !write_sign(b, ticks))
    return 0;
  Unsigned64 us = tsc_to_ns(magnitude(ticks)) / 1000;
  return b->printf("%3lu.%06lu s ", ul(us / 1000000), ul(us % 1000000));
}

// Both forms fill 12 columns: a sign and 11 digits, or 12 digits. Higher bits are cut off, and
// without sign a negative value shows its magnitude.
int Jdb::write_ll_hex(String_buffer *b, Signed64 v, bool sign)
{
  Unsigned64 const m = magnitude(v);
  if (sign)
    return b->printf("%s%03lx%08x", v < 0 ? "-" : v == 0 ? " " : "+",
                     ul((m >> 32) & 0xfff), unsigned(m));
  return b->printf("%04lx%08x", ul((m >> 32) & 0xffff), unsigned(m));
}

int Jdb::write_ll_dec(String_buffer *b, Signed64 v, bool sign)
{
  Unsigned64 const m = magnitude(v);
  // Eleven digits and a sign fill the 12 columns, so larger magnitudes get a text of the same
  // width.
  if (m >= 100000000000ULL)
    return b->printf("%12s", ">= 10^11");
  if (v && sign)
    return b->printf("%+12lld", static_cast<long long>(v));
  return b->printf("%12llu", static_cast<unsigned long long>(m));
}

// Joins neighbouring CPUs into ranges and returns 0 as soon as b refuses text. Each mask shift
// needs a CPU number below the width of unsigned long.
int Jdb::print_cpu_set(String_buffer *b, Mword cpus)
{
  char const *sep = "";
  for (unsigned n = 0; n < Cpu_number::Max_cpus; ++n)
    {
      if (!(cpus & (1UL << n)))
        continue;
      unsigned last = n;
      // The bound comes first, so a run up to the highest CPU never shifts by Max_cpus.
      while (last + 1 < Cpu_number::Max_cpus && (cpus & (1UL << (last + 1))))
        ++last;
      if (!b->printf("%s%u", sep, n))
        return 0;
      if (last > n && !b->printf("-%u", last))
        return 0;
      sep = ",";
      // Continues behind the run: for 0x8007 the first pass prints "0-2" and sets n to 2, and the
      // next bit found is 15.
      n = last;
    }
  return 1;
}
