// The trace-buffer viewer ("T"): one line per visible entry with a column
// of numbers chosen by its mode, a filter that hides entries, a search,
// ten marks and a reference entry, and dumps of the lines as text or into
// the gzip console. What the user set stays for the next "T" and for the
// dumps.
#pragma once

#include "types.h"

class String_buffer;

class Tbuf_viewer
{
public:
  enum : unsigned
  {
    Modes = 10, Time_formats = 3, Marks = 10, Text_size = 40, Line_size = 512,
    Offset_step = 10, Max_offset = 448, Column_width = 12,
  };
  enum : Unsigned32 { None = ~0U };   // an unset mark or reference
  enum Mode : unsigned
  {
    Index, Tsc_diff, Tsc_rel, Tsc_start, Kclock_rel, Kclock, Pmc1_diff, Pmc2_diff, Pmc1_rel,
    Pmc2_rel,
  };
  enum Time_format : unsigned { Hex, Time, Dec };

  static char const *mode_name(unsigned mode);

  // ------------------------------------------------------------ state
  static unsigned mode;
  static unsigned time_format;
  static unsigned offset;              // first column of the line shown
  static unsigned search_dir;          // 0 towards older entries
  static Mword top;                    // visible index of the first row
  static Unsigned32 ref_number;        // the reference entry's number
  static Unsigned32 saved_number;      // the cursor's entry when last left
  static Unsigned32 marks[Marks];
  static char search_text[Text_size];
  static char filter_text[Text_size];

  // ------------------------------------------------------------ lines
  // Hides every entry whose line neither matches text as a regular
  // expression nor holds it; an empty text shows all. False when text does
  // not compile (nothing changes then).
  static bool apply_filter(char const *text, Mword *visible);
  // The visible index of the next entry after start (dir 0: older, 1:
  // newer) whose line matches; -1 with an error line when there is none.
  static Smword search_entries(Mword start, char const *text, unsigned dir);
  // The numbers column of the visible entry idx, relative to the visible
  // entry ref where the mode asks for it.
  static void column(String_buffer *b, Mword idx, Mword ref, unsigned mode, unsigned time_format);
  // count lines from the visible entry first; the detailed form is that of
  // the dumps. A count of 1 prints no line end.
  static void show_events(Mword first, Mword ref, Mword count, unsigned mode,
                          unsigned time_format, bool detailed, char const *colour = nullptr);

  // The window after a jump to index i: the cursor moves within the
  // window, else the window moves so that i stands in row 4 (higher in a
  // window of fewer rows, lower where max_top stops the window).
  struct Window { Mword top; unsigned cursor; };
  static Window jump(Mword i, Window w, unsigned rows, Mword max_top);
  // The first mark that holds the entry's number; -1 none.
  static int mark_of(Unsigned32 number);

  // --------------------------------------------------------- commands
  static void loop();
  // Every visible entry (the filter applied again), oldest last, in the
  // detailed form; into the gzip console when there is one.
  static void dump_text();
  static void dump_gzip();
  // The command string that writes the buffer through the gzip console,
  // for the input mode in force: what the debugger object's dump stops in
  // the debugger with.
  static char const *dump_commands();
};
