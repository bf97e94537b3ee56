/*
 * Shows one 4 KB block of kernel memory as a grid of words and lets the operator move a cursor
 * over it and overwrite a word. init derives the block and the window position from a stack
 * pointer, draw paints the window or the whole block, and handle_key changes window and cursor.
 * The cursor's block offset is refreshed only in init and draw_cursor, so after a movement key
 * draw_cursor must run before cursor_word or an edit sees the new position.
 */
#include "jdb_stack_view.h"

#include "jdb.h"
#include "jdb_kobject.h"
#include "kernel_console.h"
#include "kobject_dbg.h"
#include "string_buffer.h"

namespace {

enum : int { Esc = 27 };

char const dashes[] = "--------";
char const *const frame_names[] = {"SP", "ULR", "KLR", "PC", "PSR"};

unsigned long ul(Mword v) { return static_cast<unsigned long>(v); }

}

// The line head takes 8 columns and each word is allotted 10, so 80 columns give (80 - 8) / 10 = 7
// words. The minimum of 1 keeps bytes_per_line, a divisor elsewhere, above zero.
unsigned Jdb_stack_view::words_per_line()
{
  unsigned const n = Jdb::screen_width > 8 ? (Jdb::screen_width - 8) / 10 : 0;
  return n ? n : 1;
}

// A screen of 25 rows gives 7 lines on rows 17 to 23, which leaves row 24 for the detail text of
// draw_cursor.
unsigned Jdb_stack_view::visible_lines()
{ return Jdb::screen_height > First_row + 1 ? Jdb::screen_height - First_row - 1 : 1; }

void Jdb_stack_view::init(Address sp, bool current)
{
  _current = current;
  _sp = sp;
  _base = sp & ~(Block_size - 1);
  Mword const off = sp & (Block_size - 1);
  _first_line = off / bytes_per_line();
  _cursor_row = 0;
  _cursor_col = (off % bytes_per_line()) / 4;
  _cursor_offset = _first_line * bytes_per_line() + 4 * _cursor_col;
}

bool Jdb_stack_view::word(Mword offset, Mword *v) const
{
  return offset <= Last_word
         && Jdb::peek_task(Jdb_address{Jdb_address::Kernel, _base + offset}, v, sizeof(*v)) == 0;
}

void Jdb_stack_view::draw_word(Mword offset, bool highlight) const
{
  Mword v;
  if (!word(offset, &v))
    {
      Jdb::printf(" %.*s", 8, dashes);
      return;
    }
  char const *c = highlight ? "\e[33;1m"
                  : is_frame_word(offset) ? "\e[36;1m"
                  : !_colours ? ""
                  : Jdb::is_kernel_code(v) ? "\e[34;1m"
                  : Dbg_registry::is_object_address(v) ? "\e[32;1m" : "";
  Jdb::printf(" %s%08lx%s", c, ul(v), *c ? "\e[m" : "");
}

void Jdb_stack_view::draw_line(unsigned line) const
{
  Mword const off = Mword(line) * bytes_per_line();
  Jdb::printf("    %03lx ", ul(off));
  for (unsigned k = 0; k < words_per_line(); ++k)
    draw_word(off + 4 * k, false);
  Jdb::printf("\n");
}

void Jdb_stack_view::draw(bool dump)
{
  if (dump)
    {
      Jdb::printf("\n");
      for (unsigned l = 0; l < block_lines(); ++l)
        draw_line(l);
      return;
    }
  Jdb::cursor(First_row, 1);
  for (unsigned i = 0; i < visible_lines(); ++i)
    {
      Jdb::kernel_console()->poll_input();
      if (_first_line + i < block_lines())
        draw_line(_first_line + i);
      else
        Jdb::printf("\e[K\n");
    }
}

void Jdb_stack_view::draw_cursor(bool highlight)
{
  _cursor_offset = (_first_line + _cursor_row) * bytes_per_line() + 4 * _cursor_col;
  if (_cursor_offset > Last_word)
    return;

  unsigned const row = First_row + _cursor_row;
  Jdb::cursor(row, 1);
  if (highlight)
    Jdb::printf("%08lx", ul(_base + _cursor_offset));
  else
    Jdb::printf("    %03lx ", ul((_first_line + _cursor_row) * bytes_per_line()));
  // The line head is 8 columns wide and a cell 9, so word 0 starts at column 9 and word 1 at 18.
  Jdb::cursor(row, 9 * (_cursor_col + 1));
  draw_word(_cursor_offset, highlight);

  static char note[120], detail[80];
  note[0] = detail[0] = 0;
  String_buffer n(note, sizeof(note)), d(detail, sizeof(detail));
  Mword v;
  if (cursor_word(&v))
    {
      // A frame word whose value lies in kernel code is noted as code; otherwise offset 0xff8
      // gives (0xff8 - 0xfec) / 4 = 3, "PC".
      if (Jdb::is_kernel_code(v))
        n.printf("Kernel code");
      else if (is_frame_word(_cursor_offset))
        n.printf("Return frame: %s", frame_names[(_cursor_offset - Frame_words) / 4]);
      else if (Kobject *o = Jdb_kobject::object_at(v))
        Jdb_kobject::print_obj(&n, &d, true, o);
    }
  if (_status_row)
    {
      Jdb::cursor(Jdb::screen_height - 1, 1);
      Jdb::printf("%*s", int(Jdb::screen_width), detail);
    }
  Jdb::printf_statline("tcb", "<CR>=dump <Space>=Disas", "%s", note);
}

bool Jdb_stack_view::handle_key(int key, bool *redraw)
{
  if (key == 'e')
    {
      edit(redraw);
      return true;
    }
  unsigned const lines = block_lines(), vis = visible_lines();
  unsigned const left = _first_line < lines ? unsigned(lines - _first_line) : 0;
  bool moved = false;
  bool const taken = Jdb::std_cursor_key(key, words_per_line(), vis < left ? vis : left,
                                         lines > vis ? lines - vis : 0, Last_word / 4,
                                         &_first_line, &_cursor_row, &_cursor_col, &moved);
  if (moved)
    *redraw = true;
  return taken;
}

void Jdb_stack_view::edit(bool *redraw)
{
  Mword v;
  if (_cursor_offset > Last_word || !cursor_word(&v))
    return;
  unsigned const row = First_row + _cursor_row;
  Address const a = _base + _cursor_offset;
  Jdb::cursor(row, 9 * (_cursor_col + 1));
  Jdb::printf(" %8s", "");
  Jdb::printf_statline("tcb", _current ? "<Space>=edit registers" : nullptr, "edit <%08lx> = %08lx",
                       ul(a), ul(v));
  Jdb::cursor(row, 9 * _cursor_col + 10);

  int const key = Jdb::getchar();
  if (key == Esc)
    {
      *redraw = true;
      return;
    }
  // The key already read is passed on as the number's first character. A space on the current
  // thread's block skips the input and leaves the word unchanged.
  if (key != ' ' || !_current)
    {
      Jdb::printf_statline("tcb", nullptr, "edit <%08lx> = %08lx", ul(a), ul(v));
      Jdb::cursor(row, 9 * _cursor_col + 10);
      Mword n;
      if (Jdb::input_num(&n, 8, 16, key))
        {
          Jdb::poke_task(Jdb_address{Jdb_address::Kernel, a}, &n, sizeof(n));
          *redraw = true;
          return;
        }
    }
  Jdb::cursor(row, 9 * (_cursor_col + 1));
  draw_word(_cursor_offset, false);
}
