/*
 * Shows trace entries on the debugger's screen, newest first, with one selectable column of time
 * or counter values, and dumps them as text. The module's commands start either the interactive
 * loop or a dump, and both print through the same line routine. Filtering sets a Hidden bit in the
 * entries themselves; the loop then works with visible indices, which count back from the newest
 * entry that is not hidden. Whatever must outlast new entries, such as marks and the reference, is
 * kept as an entry number and turned back into an index when needed. The settings are static, so
 * they survive leaving the viewer.
 */
#include "tbuf_viewer.h"

#include <string.h>

#include "jdb.h"
#include "jdb_module.h"
#include "jdb_regex.h"
#include "jdb_setup.h"
#include "kernel_console.h"
#include "log_event_table.h"
#include "perf_cnt.h"
#include "string_buffer.h"
#include "tbuf.h"
#include "tbuf_output.h"
#include "trace_counters.h"
#include "trace_formatter.h"

constinit unsigned Tbuf_viewer::mode;
constinit unsigned Tbuf_viewer::time_format = Tbuf_viewer::Time;
constinit unsigned Tbuf_viewer::offset;
constinit unsigned Tbuf_viewer::search_dir;
constinit Mword Tbuf_viewer::top;
// A number rather than an index, because each newly written entry shifts the indices of the older
// ones by one.
constinit Unsigned32 Tbuf_viewer::ref_number;
constinit Unsigned32 Tbuf_viewer::saved_number;
// One slot for each digit key. An unset mark needs None because 0 is the number of a real entry.
constinit Unsigned32 Tbuf_viewer::marks[Marks] = {None, None, None, None, None,
                                                  None, None, None, None, None};
constinit char Tbuf_viewer::search_text[Text_size];
constinit char Tbuf_viewer::filter_text[Text_size];

namespace {

typedef unsigned long Ul;

char const title[] = "tbuf";
char const bold_yellow[] = "\e[33;1m";

// The line being shown: wide enough to scroll sideways.
constinit char line_buf[Tbuf_viewer::Line_size];

// 1: the help line is due at the next key; 2: an error line shows (it
// stays for one more key).
constinit unsigned statline;

void show_error(char const *msg)
{
  Jdb::printf_statline(title, nullptr, "\e[31;1m=== %s! ===\e[m", msg);
  statline = 2;
}

Kernel_console *console() { return Jdb::kernel_console(); }
bool have_gzip() { return console()->find_console(Console::Gzip); }

// Counter differences are taken in 32 unsigned bits and then read as signed, so a wrapped counter
// still gives the true distance: 0x10 - 0xfffffff0 is 0x20, and 5 - 7 is 0xfffffffe, read as -2.
Signed64 signed32(Unsigned32 v) { return Signed32(v); }

struct Fields
{
  Unsigned32 number = 0, kclock = 0, pmc1 = 0, pmc2 = 0;
  Unsigned64 tsc = 0;
  bool committed = false;

  // False when there is no entry at idx; the callers that go on regardless rely on the zeros set
  // above.
  bool read(Mword idx)
  { return Tbuf::event(idx, &number, &kclock, &tsc, &pmc1, &pmc2, &committed); }
};

}

char const *Tbuf_viewer::mode_name(unsigned m)
{
  static char const *const names[Modes] = {
    "index", "tsc diff", "tsc rel", "tsc start", "kclock rel", "kclock", "pmc1 diff",
    "pmc2 diff", "pmc1 rel", "pmc2 rel",
  };
  return m < Modes ? names[m] : "";
}

// If several marks sit on the same entry, the lowest digit is returned. The test for None keeps
// unset marks from matching a number that is itself None.
int Tbuf_viewer::mark_of(Unsigned32 number)
{
  for (unsigned i = 0; i < Marks; ++i)
    if (marks[i] != None && marks[i] == number)
      return int(i);
  return -1;
}

// ------------------------------------------------------ filter, search

bool Tbuf_viewer::apply_filter(char const *text, Mword *visible)
{
  // Judges the whole ring again and sets or clears Hidden in the entries. When the text does not
  // compile it returns false before anything has been changed, and *visible is then not set, so a
  // caller must keep its old count or count for itself.
  Mword const n = Tbuf::entries();
  if (!*text)
    {
      // Goes over every slot of the buffer, not just the n in use, so no Hidden bit is left behind
      // anywhere.
      for (Mword i = 0; i < Tbuf::max_entries(); ++i)
        Tbuf::buffer()[i].type &= Tbuf_entry::Type_mask;
      Tbuf::set_filter_enabled(false);
      *visible = n;
      return true;
    }

  Jdb_regex re;
  if (!re.start(text))
    return false;
  Mword shown = 0;
  for (Mword i = 0; i < n; ++i)
    {
      // Looked up by raw index: an entry hidden by the previous filter must get its chance to show
      // again.
      Tbuf_entry *e = Tbuf::lookup(i);
      char line[200];
      String_buffer b(line, sizeof(line));
      format_entry_header(&b, e);
      // The plain substring test lets a text with pattern characters in it still match itself
      // literally.
      bool const keep = re.find(line, nullptr, nullptr) || strstr(line, text);
      e->type = Unsigned8(e->kind() | (keep ? 0 : Tbuf_entry::Hidden));
      shown += keep;
    }
  Tbuf::set_filter_enabled(true);
  *visible = shown;
  return true;
}

// Looks for the next match after start, towards older entries for dir 0 and newer ones otherwise.
// The entry at start is not examined, so repeating a search moves on, and the search does not wrap
// round. Returns a visible index, or -1 with the error line already shown.
Smword Tbuf_viewer::search_entries(Mword start, char const *text, unsigned dir)
{
  Jdb_regex re;
  if (!re.start(text))
    {
      show_error("Error in regular expression");
      return -1;
    }
  // Visible indices count up to the entries of the whole buffer; past the
  // last visible one there is nothing more to find.
  Mword const n = Tbuf::entries();
  static char const spinner[] = "|/-\\";
  Smword found = -1;
  for (Mword i = start, steps = 0;; ++steps)
    {
      // Stepping newer from index 0 gives n, which is out of range and ends the search just as
      // running past the oldest entry does; a plain i - 1 would wrap round.
      i = dir ? (i ? i - 1 : n) : i + 1;
      Tbuf_entry const *e = i < n ? Tbuf::lookup_visible(i) : nullptr;
      if (!e)
        break;
      // The spinner moves once in 128 entries: step 0 draws the first character, step 128 the
      // second, and step 512 the first again.
      if (!(steps % 128))
        {
          Jdb::cursor(Jdb::screen_height, Jdb::screen_width);
          Jdb::write(&spinner[(steps / 128) % 4], 1);
        }
      static char line[256];
      String_buffer b(line, sizeof(line));
      format_entry_header(&b, e);
      if (re.find(line, nullptr, nullptr) || strstr(line, text))
        {
          found = Smword(i);
          break;
        }
    }
  Jdb::cursor(Jdb::screen_height, Jdb::screen_width);
  Jdb::write("t", 1);
  if (found < 0)
    show_error(dir ? "Begin of tracebuffer reached" : "End of tracebuffer reached");
  return found;
}

// --------------------------------------------------------------- lines

void Tbuf_viewer::column(String_buffer *b, Mword idx, Mword ref, unsigned m, unsigned tf)
{
  // Writes the value of one entry for column m. Values of the "rel" modes are measured from the
  // entry at ref, those of the "diff" modes from an older entry that Tbuf finds.
  Fields e, r;
  e.read(idx);
  // Without a reference the relative columns subtract zero and so show the entry's own value.
  if (!r.read(ref))
    r = Fields();
  // Written by the helpers of the debugger's screen, in the time format.
  auto time = [&](Signed64 v, bool sign, bool time_sign) {
    // sign goes to the hex and decimal writers, time_sign to the time writer. A column can thus
    // ask for a sign in one and not the other, as Tsc_start does.
    switch (tf)
      {
      case Hex: Jdb::write_ll_hex(b, v, sign); break;
      case Time: Jdb::write_tsc(b, v, time_sign); break;
      default: Jdb::write_ll_dec(b, v, sign); break;
      }
  };

  switch (m)
    {
    case Index:
      b->printf("%12lu", Ul(e.number));
      break;
    case Tsc_diff:
      {
        // Preset because diff_tsc fails for an entry with no older one of its CPU, and the result
        // is not checked here.
        Signed64 d = 0;
        Tbuf::diff_tsc(idx, &d);
        time(d, false, false);
        break;
      }
    case Tsc_rel:
      time(Signed64(e.tsc - r.tsc), true, true);
      break;
    case Tsc_start:
      time(Signed64(e.tsc), true, false);
      break;
    case Kclock_rel:
      {
        // Widened before subtracting, so that an entry older than the reference gives a negative
        // value: 5 - 7 is -2 and not 4294967294.
        Signed64 const d = Signed64(e.kclock) - Signed64(r.kclock);
        // Zero is written without a sign in all formats; the signed format below would make it +0.
        if (!d)
          b->printf("%12d", 0);
        else if (tf == Time)
          b->printf("%+12lld", static_cast<long long>(d));
        else
          Jdb::write_ll_hex(b, d, true);
        break;
      }
    case Kclock:
      // Decimal in the time format, twelve hex digits in the two others.
      b->printf(tf == Time ? "%12u" : "%012x", unsigned(e.kclock));
      break;
    case Pmc1_diff:
    case Pmc2_diff:
      {
        Signed32 d = 0;
        // Gives counter 0 or 1, which requires Pmc2_diff to follow directly on Pmc1_diff.
        Tbuf::diff_counter(idx, m - Pmc1_diff, &d);
        Jdb::write_ll_dec(b, d, false);
        break;
      }
    case Pmc1_rel:
      Jdb::write_ll_dec(b, signed32(e.pmc1 - r.pmc1), true);
      break;
    case Pmc2_rel:
      Jdb::write_ll_dec(b, signed32(e.pmc2 - r.pmc2), true);
      break;
    default:
      break;
    }
}

// Prints up to count entries from first on towards the older ones and stops at the first index
// that cannot be read, so a count that is too large is harmless. A count of 1 omits the newline in
// the short form, which lets the loop repaint one row in place. The detailed form ends each entry
// with a newline and uses neither m, tf nor colour.
void Tbuf_viewer::show_events(Mword first, Mword ref, Mword count, unsigned m, unsigned tf,
                              bool detailed, char const *colour)
{
  char const *const end = count == 1 ? "" : "\n";
  Unsigned32 ref_nr = None;
  if (Fields r; r.read(ref))
    ref_nr = r.number;

  for (Mword idx = first; count--; ++idx)
    {
      // A key typed meanwhile waits for the next read.
      console()->poll_input();
      Fields e;
      if (!e.read(idx))
        break;
      // Such an entry still carries the offset in its number and may be half filled, so it is
      // neither formatted nor compared with marks. It still uses up one of count.
      if (!e.committed)
        {
          Jdb::printf("event not yet committed\e[K%s", end);
          continue;
        }

      String_buffer line(line_buf, sizeof(line_buf));
      format_visible_entry(&line, idx);
      // The line is formatted from its start and then shown from offset on, so the formatters need
      // not know about sideways scrolling.
      char const *const shown = line_buf + offset;
      int const mark = mark_of(e.number);

      if (detailed)
        {
          char mark_text[3] = "  ";
          if (mark >= 0)
            {
              mark_text[0] = 'M';
              mark_text[1] = char('0' + mark);
            }
          Signed64 d = 0;
          Tbuf::diff_tsc(idx, &d);
          char d_dec[16], d_s[16], t_dec[16], t_s[16];
          String_buffer b1(d_dec, sizeof(d_dec)), b2(d_s, sizeof(d_s)),
                        b3(t_dec, sizeof(t_dec)), b4(t_s, sizeof(t_s));
          Jdb::write_ll_dec(&b1, d, false);
          Jdb::write_tsc_s(&b2, d, false);
          Jdb::write_ll_dec(&b3, Signed64(e.tsc), false);
          Jdb::write_tsc_s(&b4, Signed64(e.tsc), false);
          Jdb::printf("%-3s%10lu.  %120.120s %13.13s (%14.14s)  %13.13s (%14.14s) kclk=%u\n",
                      mark_text, Ul(e.number), shown, d_dec, d_s, t_dec, t_s,
                      unsigned(e.kclock));
          continue;
        }

      char col[24];
      String_buffer c(col, sizeof(col));
      column(&c, idx, ref, m, tf);
      // One colour per row: the caller's, which marks the cursor, goes before the reference's, and
      // that before a mark's.
      char const *const hl = colour ? colour
                             : e.number == ref_nr ? "\e[32;1m"
                             : mark >= 0          ? "\e[35;1m"
                                                  : "";
      // The value column takes 12 characters and the space before it one. On a screen 80 wide the
      // text gets 67, padded or cut to exactly that, so the values line up.
      int const w = int(Jdb::screen_width) - 13;
      Jdb::printf("%s%-*.*s %12s\e[m%s", hl, w, w, shown, col, end);
    }
}

// Chooses the window in which visible index i is shown. If i is on the screen already, only the
// cursor moves. With 20 rows, i = 50 and max_top = 100 the window starts at 46 with the cursor on
// row 4; with max_top = 40 it starts at 40 and the cursor is on row 10. i must be the index of an
// existing visible entry, or the cursor would fall below the last row.
Tbuf_viewer::Window Tbuf_viewer::jump(Mword i, Window w, unsigned rows, Mword max_top)
{
  if (i >= w.top && i < w.top + rows)
    return {w.top, unsigned(i - w.top)};
  // Four rows of newer entries above it, fewer in a smaller window.
  Mword const above = rows > 4 ? 4 : rows ? rows - 1 : 0;
  // Near the newest entry there are fewer rows above, and i - above would wrap round.
  Mword top = i < above ? 0 : i - above;
  if (top > max_top)
    top = max_top;
  return {top, unsigned(i - top)};
}

// -------------------------------------------------------------- dumps

void Tbuf_viewer::dump_text()
{
  Mword visible;
  // Entries written since the last filtering have not been judged yet, so the filter is applied
  // anew. If its text does not compile, the present Hidden bits decide.
  apply_filter(filter_text, &visible);
  // The count is just an upper limit, as the printing ends with the last entry. Reference, mode
  // and format have no effect on the detailed lines.
  show_events(0, 0, 1000000, Index, Hex, true);
}

void Tbuf_viewer::dump_gzip()
{
  if (!have_gzip())
    return;
  // Start and end must stay paired, so nothing between them may return early.
  console()->start_exclusive(Console::Gzip);
  dump_text();
  console()->end_exclusive(Console::Gzip);
}

char const *Tbuf_viewer::dump_commands()
{
  // A command string starts in the mode that the debugger is in: in short
  // mode "*" switches to long mode for the dump and "mode" back.
  return Jdb::short_mode ? "*tbufdumpgzip_mode_" : "tbufdumpgzip_";
}

// ------------------------------------------------------------- viewer

namespace {

// The two trace counters in the header.
struct Counter_text
{
  char const *state = "off", *name = "";
  Mword event = 0;

  explicit Counter_text(unsigned slot)
  {
    // Kernel trace counters are asked first and the performance unit second. The values are set
    // afresh in between, so nothing from the first call shows. user, kern and edge are required by
    // the second call but not displayed.
    if (!describe_trace_counter(slot, &state, &name, &event))
      {
        Mword user, kern, edge;
        state = "off";
        name = "";
        event = 0;
        Perf_cnt::describe_counter(slot, &state, &name, &event, &user, &kern, &edge);
      }
  }
};

// Marks of the entries grouped with the cursor's (an IPC and its result,
// the steps of one DRQ) that stand on the screen.
struct Group
{
  // Rows are relative to the top of the window. Once Max members are held, further ones are
  // dropped without notice.
  enum { Max = 10 };
  unsigned n = 0;
  unsigned row[Max];
  Unsigned8 role[Max];

  void add(unsigned r, Unsigned8 ro)
  {
    if (n < Max)
      {
        row[n] = r;
        role[n++] = ro;
      }
  }
};

// Starts at the cursor's entry and walks first to newer, then to older entries, asking the
// formatter how each one relates to it. It uses raw indices throughout, which agree with screen
// rows only while no entry is hidden; the loop therefore calls it just when the filter is off.
Group collect_group_members(Mword idx, Mword top, unsigned rows)
{
  Group g;
  Tbuf_entry const *e = Tbuf::lookup(idx);
  Trace_formatter const *f = e ? formatter_of_type(e->type) : nullptr;
  if (!f)
    return g;
  Unsigned8 const r = f->group_role(e);
  if (r == Trace_formatter::No_group)
    return g;

  for (int dir = -1; dir <= 1; dir += 2)
    {
      bool const newer = dir < 0;
      // Nothing newer belongs to a closing entry and nothing older to an opening one, so that
      // direction is left out.
      if ((newer && r == Trace_formatter::Closes) || (!newer && r == Trace_formatter::Opens))
        continue;
      // At index 0 the step to a newer entry wraps to the largest Mword, where lookup finds
      // nothing, and that ends the walk.
      for (Mword i = idx + dir; g.n < Group::Max; i += dir)
        {
          Tbuf_entry const *o = Tbuf::lookup(i);
          if (!o)
            break;
          bool const on_screen = i >= top && i < top + rows;
          Unsigned8 const p = f->pair_role(e, o);
          if (p == Trace_formatter::No_group)
            continue;
          // The cursor's formatter cannot decide alone, so the other entry is asked for the number
          // of its partner. There is one partner at most: the walk ends at it even when it is off
          // the screen.
          if (p == Trace_formatter::Ask_partner)
            {
              Trace_formatter const *of = formatter_of_type(o->type);
              if (of && of->partner(o) == e->number)
                {
                  if (on_screen)
                    g.add(unsigned(i - top), newer ? Trace_formatter::Closes : Trace_formatter::Opens);
                  break;
                }
              continue;
            }
          // Members further on in this direction would be off the screen too.
          if (!on_screen)
            break;
          if (newer ? p - 2 <= r - 2 : p - 2 >= r - 2)
            break;
          g.add(unsigned(i - top), p);
          // The opening or closing member is added first and then ends the walk, so it gets its
          // marker as well.
          if (p == (newer ? Trace_formatter::Closes : Trace_formatter::Opens))
            break;
        }
    }
  return g;
}

void show_group(Group const &g, bool on)
{
  for (unsigned i = 0; i < g.n; ++i)
    {
      Jdb::cursor(3 + g.row[i], 3);
      if (on)
        Jdb::printf("%s%s\e[m", bold_yellow,
                    g.role[i] == Trace_formatter::Opens    ? "<++"
                    : g.role[i] == Trace_formatter::Closes ? "++>"
                                                           : "+++");
    }
}

// The event of the perf-monitor unit to count, from a list; -1 none.
long select_perf_event(Mword current)
{
  if (!Perf_cnt::have_counters())
    return -1;
  enum { Events = 128 };
  // Four lines above the list and two below are kept free, and at most 127 rows are used. A screen
  // of 24 lines gives 18 rows and a max_top of 110.
  unsigned const rows = Jdb::screen_height > 6 + 127 ? 127 : Jdb::screen_height - 6;
  unsigned long const max_top = Events > rows ? Events - rows : 0;
  Mword sel;
  Perf_cnt::split_event(current, &sel);
  // A kernel event has no place in this list, so the cursor starts at the top; so it does for a
  // selection beyond the last row.
  Mword pos = current & Trace_counters::Kernel_event ? 0 : sel < Events ? sel : 0;
  // The current event is brought into view: with 18 rows, event 120 gives top 110 and cursor row
  // 10.
  unsigned long top = pos > max_top ? max_top : pos;
  unsigned y = unsigned(pos - top);

  auto line = [](Mword nr, bool cursor) {
    Mword s;
    char const *name, *desc;
    Perf_cnt::get_perf_event(nr, &s, &name, &desc);
    Jdb::printf("%s%02lx %-26.26s %.49s\e[K\e[m", cursor ? bold_yellow : "", Ul(s),
                name && *name ? name : "(no name?)", desc && *desc ? desc : "(no description)");
  };
  for (bool redraw = true;;)
    {
      if (redraw)
        {
          Jdb::printf_statline(title, "<CR>=select", "P?");
          Jdb::cursor(3, 1);
          Jdb::printf("\e[32;1mSelect Performance Counter\e[m\e[K\n\e[K");
          for (unsigned r = 0; r < rows; ++r)
            {
              Jdb::cursor(5 + r, 1);
              line(top + r, r == y);
            }
        }
      Jdb::cursor(5 + y, 1);
      int k = Jdb::getchar();
      // The highlight is taken off before the key is handled, while y still names the row that has
      // it.
      Jdb::cursor(5 + y, 1);
      line(top + y, false);
      bool moved = false;
      if (Jdb::std_cursor_key(k, 1, rows, max_top, Events - 1, &top, &y, nullptr, &moved))
        {
          // If the window itself moved, all rows change and the list is drawn again; otherwise
          // painting the new cursor row is enough.
          redraw = moved;
          if (!moved)
            {
              Jdb::cursor(5 + y, 1);
              line(top + y, true);
            }
          continue;
        }
      if (k == '\r' || k == '\n')
        {
          Mword s, ev, type;
          char const *name, *desc;
          Perf_cnt::get_perf_event(top + y, &s, &name, &desc);
          // This unit's events have no unit masks to choose.
          Perf_cnt::get_unit_mask(s, &type);
          Perf_cnt::combine_event(s, 0, &ev);
          return long(ev);
        }
      if (k == 0x1b || Jdb::set_next_command_key(k))
        return -1;
      redraw = false;
    }
}

// "P": binds trace counter 1 or 2 to an event; false leaves the viewer.
bool select_counter()
{
  Jdb::printf_statline(title, "P", "1..2=select counter");
  int k;
  // Other keys are ignored; the prompt stays until 1, 2 or escape.
  while ((k = Jdb::getchar()) != '1' && k != '2')
    if (k == 0x1b)
      return false;
  unsigned const slot = unsigned(k - '1');
  char const *state, *name;
  Mword event = 0, user = 1, kern = 1, edge = 0;
  // Loads the present binding first, so a key that changes just user, kernel or edge binds the
  // same event again.
  if (!describe_trace_counter(slot, &state, &name, &event))
    Perf_cnt::describe_counter(slot, &state, &name, &event, &user, &kern, &edge);

  Jdb::printf_statline(title, "d=duration e=edge u=user k=kern +=both -=none ?=event", "P%c", k);
  switch (int c = Jdb::getchar())
    {
    case 'u': user = 1; kern = 0; break;
    case 'k': user = 0; kern = 1; break;
    case 'e': edge = 1; break;
    case 'd': edge = 0; break;
    case '+': user = kern = 1; break;
    case '-': user = kern = 0; event = 0; break;
    case '?':
    case '_':
      if (long e = select_perf_event(event); e != -1)
        event = Mword(e);
      break;
    default:
      // The key already read is passed along as c, so it is not lost as the first of up to four
      // hex digits.
      if (Mword e; Jdb::input_num(&e, 4, 16, c))
        event = e;
      break;
    }
  // The unit counts in both modes and every cycle: user, kernel and edge
  // only say what the user asked for.
  if (!bind_trace_counter(slot, event) && !(event & Trace_counters::Kernel_event)
      && !Perf_cnt::setup_pmc(slot, event))
    Tbuf::set_counter_reader(slot, nullptr);
  return true;
}

}

// Runs the viewer until a key leaves it. The outer loop draws header and rows, the inner one
// handles keys until something needs a full redraw. c is the number of visible entries; rows,
// max_top, the reference and the cursor derive from it, so code that changes c must go to restart.
// All ways out pass through leave, which saves the position for the next call.
void Tbuf_viewer::loop()
{
  Mword c;
  // A filter text that does not compile leaves the entries hidden as they
  // were.
  if (!apply_filter(filter_text, &c))
    for (c = 0; Tbuf::lookup_visible(c); ++c)
      ;
  Jdb::clear_screen();

restart:
  // With 24 screen lines and 100 visible entries there are 20 rows and max_top is 80. An empty
  // view still has one row, so the cursor has somewhere to stand.
  unsigned const avail = Jdb::screen_height > 4 ? Jdb::screen_height - 4 : 1;
  Mword rows_m = c < Tbuf::max_entries() ? c : Tbuf::max_entries();
  if (rows_m > avail)
    rows_m = avail;
  unsigned const rows = rows_m ? unsigned(rows_m) : 1;
  Mword const max_top = c > rows ? c - rows : 0;

  // Numbers to indices; a reference that went away becomes the oldest.
  Smword ref = Tbuf::search_number(ref_number);
  // This covers both an overwritten entry, -1, and a hidden one, -2. In an empty view ref stays
  // -1, which as an Mword is an index that cannot be read, so no reference is shown.
  if (ref < 0)
    ref = c ? Smword(c - 1) : -1;
  // The cursor on the entry it was on, if that is still in the window.
  Window w{top <= max_top ? top : 0, 0};
  // New entries push the saved one down. If it was at index 3 and ten were added, it is now at 13,
  // and with top 0 and 20 rows the cursor follows it there. Otherwise the view starts at the
  // newest entry.
  if (Smword s = Tbuf::search_number(saved_number); s >= 0 && Mword(s) >= w.top
      && Mword(s) - w.top + 1 < rows)
    w.cursor = unsigned(Mword(s) - w.top);
  else
    w = {0, 0};

  // Null when nothing is visible, so users of the result have to test it.
  auto cursor_entry = [&]() -> Tbuf_entry * {
    return c ? Tbuf::lookup_visible(w.top + w.cursor) : nullptr;
  };
  auto draw_row = [&](unsigned r, char const *colour) {
    Jdb::cursor(3 + r, 1);
    if (w.top + r < c)
      show_events(w.top + r, Mword(ref), 1, mode, time_format, false, colour);
    else
      Jdb::printf("\e[K");
  };

  for (;;)
    {
      // Header and rows.
      Counter_text c1(0), c2(1);
      Jdb::cursor(1, 1);
      Jdb::printf("%3lu%% of %-6lu Perf:%-4s 1=%08lx(%s%s\e[m%s%s%s\e[m)\e[K",
                  Ul(Tbuf::entries() * 100 / Tbuf::max_entries()), Ul(Tbuf::max_entries()),
                  Perf_cnt::type_name(), Ul(c1.event), bold_yellow, c1.state,
                  *c1.name ? ":" : "", mode == Pmc1_diff || mode == Pmc1_rel ? bold_yellow : "",
                  c1.name);
      Jdb::cursor(1, Jdb::screen_width - 9);
      // The 24 blanks equal the width of the first line up to " 1=", which puts the second counter
      // right below the first.
      Jdb::printf("%10s\n%24s 2=%08lx(%s%s\e[m%s%s%s\e[m)\e[K\n", mode_name(mode), "",
                  Ul(c2.event), bold_yellow, c2.state, *c2.name ? ":" : "",
                  mode == Pmc2_diff || mode == Pmc2_rel ? bold_yellow : "", c2.name);
      if (Tbuf::filter_enabled())
        {
          Jdb::cursor(2, 1);
          Jdb::printf("\e[31m%3lu%% filtered\e[m\n", Ul(c * 100 / Tbuf::max_entries()));
        }
      // Runs to the line above the status line, so that rows left over from a longer view are
      // wiped as well.
      for (unsigned r = 0; r + 3 < Jdb::screen_height; ++r)
        if (r < rows)
          draw_row(r, nullptr);
        else
          {
            Jdb::cursor(3 + r, 1);
            Jdb::printf("\e[K");
          }
      statline = 1;

      // Keys; a change of what is shown draws it all again.
      for (bool redraw = false; !redraw;)
        {
          if (statline == 1)
            {
              Jdb::printf_statline(title,
                                   "/?nN=search sj=mark c=clear r=ref F=filter D=dump P=perf "
                                   "<CR>=select",
                                   "_");
              statline = 0;
            }
          else if (statline == 2)
            statline = 1;

          Group const g = Tbuf::filter_enabled() ? Group()
                          : collect_group_members(w.top + w.cursor, w.top, rows);
          show_group(g, true);
          draw_row(w.cursor, bold_yellow);
          Jdb::cursor(3 + w.cursor, 1);
          int const k = Jdb::getchar();
          // Cursor row and group rows are painted plain again before the key is acted on, while w
          // still has the position at which they were highlighted.
          draw_row(w.cursor, nullptr);
          for (unsigned i = 0; i < g.n; ++i)
            draw_row(g.row[i], nullptr);

          bool moved = false;
          unsigned long wt = w.top;
          if (Jdb::std_cursor_key(k, 1, rows, max_top, 0, &wt, &w.cursor, nullptr, &moved))
            {
              w.top = wt;
              redraw = moved;
              continue;
            }

          // Fetched after the cursor keys have been dealt with, so it belongs to the current
          // position.
          Tbuf_entry const *e = cursor_entry();
          switch (k)
            {
            case Jdb::Key_right:
              mode = (mode + 1) % Modes;
              redraw = true;
              break;
            case Jdb::Key_left:
              // Modes is added first because mode is unsigned: from 0 this steps to the last mode
              // instead of wrapping.
              mode = (mode + Modes - 1) % Modes;
              redraw = true;
              break;
            case ' ':
              // The index column has no time format, so the key does nothing there.
              if (mode != Index)
                {
                  time_format = (time_format + 1) % Time_formats;
                  redraw = true;
                }
              break;
            case '\t':
              toggle_thread_names();
              redraw = true;
              break;
            case 'h':
              offset = offset >= Offset_step ? offset - Offset_step : 0;
              redraw = true;
              break;
            case 'l':
              offset = offset + Offset_step <= Max_offset ? offset + Offset_step : Max_offset;
              redraw = true;
              break;
            case 'c':
              Tbuf::clear();
              c = 0;
              // After a clear the numbers start at 0 again. Remembered numbers would then point at
              // new, unrelated entries, so reference, cursor and marks are all forgotten.
              ref_number = None;
              saved_number = None;
              top = 0;
              for (Unsigned32 &m : marks)
                m = None;
              goto restart;
            case 'r':
              if (c && e)
                {
                  ref_number = e->number;
                  // Number and index are set together; the redraw does not pass through restart,
                  // where the index is otherwise worked out.
                  ref = Smword(w.top + w.cursor);
                  redraw = true;
                }
              break;
            case 's':
              {
                Jdb::printf_statline(title, nullptr, "set mark [0-9] ");
                int d = Jdb::getchar();
                if (d >= '0' && d <= '9' && c && e)
                  {
                    marks[d - '0'] = e->number;
                    redraw = true;
                  }
                else
                  show_error("Invalid marker");
                break;
              }
            case 'j':
              {
                Jdb::printf_statline(title, nullptr, "jump to mark [0-9] or ref [r] ");
                int d = Jdb::getchar();
                Unsigned32 nr;
                if (d >= '0' && d <= '9')
                  nr = marks[d - '0'];
                else if (d == 'r')
                  nr = ref_number;
                else
                  {
                    show_error("Invalid marker");
                    break;
                  }
                // An unset mark and one whose entry has been overwritten both end up as -1; -2 is
                // an entry that exists but is hidden.
                Smword i = nr == None ? -1 : Tbuf::search_number(nr);
                if (i == -2)
                  show_error("Mark not visible within current filter");
                else if (i < 0)
                  show_error("Mark unset");
                else
                  {
                    w = jump(Mword(i), w, rows, max_top);
                    redraw = true;
                  }
                break;
              }
            case '/':
            case '?':
              // Kept for later: n repeats the search in this direction and N goes the opposite
              // way. "/" looks towards older entries, "?" towards newer ones.
              search_dir = k == '?';
              Jdb::printf_statline(title, nullptr, "%s=%s", "Regexp", search_text);
              if (!Jdb::input_str(search_text, sizeof(search_text)) || !*search_text)
                {
                  statline = 1;
                  break;
                }
              [[fallthrough]];
            case 'n':
            case 'N':
              {
                if (!c)
                  break;
                unsigned const dir = k == 'N' ? !search_dir : search_dir;
                Smword i = search_entries(w.top + w.cursor, search_text, dir);
                if (i >= 0)
                  {
                    w = jump(Mword(i), w, rows, max_top);
                    redraw = true;
                  }
                break;
              }
            case 'F':
              {
                Jdb::printf_statline(title, nullptr, "Filter(%s)=%s", "regex", filter_text);
                if (!Jdb::input_str(filter_text, sizeof(filter_text)))
                  {
                    statline = 1;
                    break;
                  }
                Mword v;
                // On failure the entries keep their old Hidden bits and c stays right, although
                // filter_text already holds the new text.
                if (!apply_filter(filter_text, &v))
                  {
                    show_error("Error in regular expression");
                    break;
                  }
                // Another set of entries is visible now, so the old position means nothing; the
                // view starts over at the newest.
                c = v;
                top = 0;
                saved_number = None;
                Jdb::clear_screen();
                goto restart;
              }
            case 'D':
              {
                if (!have_gzip())
                  break;
                Jdb::cursor(Jdb::screen_height, 1);
                Jdb::printf("Count=\e[K");
                Mword n;
                if (!Jdb::input_num(&n, 7, 10))
                  {
                    statline = 1;
                    break;
                  }
                console()->start_exclusive(Console::Gzip);
                // Starts at the top row of the window, not at the cursor; a count of 0 dumps as
                // many entries as the window has rows.
                show_events(w.top, Mword(ref), n ? n : rows, mode, time_format, true);
                console()->end_exclusive(Console::Gzip);
                Jdb::clear_screen();
                redraw = true;
                break;
              }
            case 'P':
              if (!select_counter())
                goto leave;
              // The full redraw also builds the header's counter texts anew, which makes the new
              // binding show.
              Jdb::clear_screen();
              redraw = true;
              break;
            case '\r':
            case '\n':
              if (e)
                {
                  Jdb::printf("\n==========================\n   ip=%lx                 \n"
                              "==========================\n",
                              Ul(e->ip));
                  Jdb::getchar();
                  Jdb::clear_screen();
                  redraw = true;
                }
              break;
            case 0x1b:
              Jdb::clear_prompt_input();
              goto leave;
            default:
              if (Jdb::set_next_command_key(k))
                goto leave;
              break;
            }
        }
    }

leave:
  Tbuf_entry const *e = cursor_entry();
  // Saved by number, so that the cursor finds its entry again even if others are written before
  // the next call.
  saved_number = e ? e->number : 0;
  top = w.top;
}

// ------------------------------------------------------------- module

namespace {

// Offers the viewer and the two dumps as debugger commands. The ids in the command table are the
// values that action switches on, so a new command needs a row, a case and a higher num_cmds.
class Jdb_tbuf_module : public Jdb_module
{
public:
  Jdb_tbuf_module() : Jdb_module("MONITORING") {}

  Action_code action(int cmd, void *&, char const *&, int &) override
  {
    switch (cmd)
      {
      case 0: Tbuf_viewer::loop(); break;
      case 1: Tbuf_viewer::dump_text(); break;
      case 2: Tbuf_viewer::dump_gzip(); break;
      default: break;
      }
    return done;
  }

  int num_cmds() const override { return 3; }

  Cmd const *cmds() const override
  {
    // Static, because the caller receives a pointer to the table and uses it after the return.
    static Cmd const c[] = {
      {0, "T", "tbuf", "", "T{P{+|-|k|u|<event>}}\tenter tracebuffer, on/off/kernel/user perf",
       nullptr},
      {1, "", "tbufdumptext", "", nullptr, nullptr},
      {2, "", "tbufdumpgzip", "", nullptr, nullptr},
    };
    return c;
  }
};

}

// The local static is constructed at the first call and lasts from then on; calling again makes no
// second module.
void Jdb_setup::tbuf_module() { static Jdb_tbuf_module m; }
