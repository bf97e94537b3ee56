/*
 * Shows memory as a table whose column 0 is the row's address and whose other columns are 32-bit
 * words. The command's action() collects an address through the shared prompt and passes it to
 * run(), which sets the state that the drawing and key methods read while Jdb_table::show() is
 * active. Following a word calls run() again on the same object, so nested dumps share that state
 * and only the level is restored on return. Other viewers enter through the static show(), which
 * needs dump_module() to have run.
 */
#include "jdb_dump_module.h"

#include "jdb_address_prompt.h"
#include "jdb_setup.h"
#include "kernel_console.h"

namespace {

enum : Address { Page = 0x1000, Highlight_reach = 0x100000 };

Jdb_dump_module *the_dump;

inline unsigned long ul(Mword v) { return v; }

}

Jdb_dump_module::Jdb_dump_module() : Jdb_module("INFO") {}

Jdb_module::Cmd const *Jdb_dump_module::cmds() const
{
  static Cmd const c[] = {
    {0, "d", "dump", "%C",
     "d[t<taskno>|p]<addr>\tdump memory of given/current task at <addr>, or physical",
     Jdb_address_prompt::prompt().first_char()},
  };
  return c;
}

// One address column of 8 characters, then 9 for each word with its separator: a width of 80 gives
// 72 / 9 + 1 = 9 columns, which is 32 bytes per row.
unsigned long Jdb_dump_module::cols() const { return (Jdb::screen_width - 8) / 9 + 1; }

// Enough rows for the whole 32-bit address range; with 32 bytes per row that is 0x8000000.
unsigned long Jdb_dump_module::rows() const { return 0xffffffffUL / row_bytes() + 1; }

// Special memory is ruled out first, so that the peek never touches it. False makes the cell show
// dashes and refuses edits.
bool Jdb_dump_module::read(Address a, Unsigned32 *w) const
{
  Jdb_address const at{_space, a};
  return !Jdb::is_special_mem(at) && Jdb::peek_task(at, w, sizeof(*w)) == 0;
}

void Jdb_dump_module::draw_entry(unsigned long row, unsigned long col)
{
  if (col == 0)
    {
      Jdb::printf("%0*lx", 8, ul(row * row_bytes()));
      return;
    }
  Unsigned32 w;
  if (!read(cell_addr(row, col), &w))
    {
      Jdb::printf("%.*s", int(col_width(col)), "----------------");
      return;
    }
  switch (_mode)
    {
    case 'b':
      // Lowest byte first, so 207f0041 appears as 41007f20.
      for (unsigned i = 0; i < 4; ++i)
        Jdb::printf("%02lx", ul((w >> (8 * i)) & 0xff));
      break;
    case 'c':
      for (unsigned i = 0; i < 4; ++i)
        {
          unsigned char ch = w >> (8 * i);
          Jdb::printf("%c", ch >= 0x20 && ch <= 0x7e ? ch : '.');
        }
      break;
    default:
      // Zero and all ones are handled before the highlight test. With _low and _high both still 0,
      // only a zero word would be in range, so nothing is highlighted at first.
      if (w == 0)
        Jdb::printf("%*lu", 8, 0UL);
      else if (w == 0xffffffff)
        Jdb::printf("%*d", 8, -1);
      else if (_low <= w && w <= _high)
        Jdb::printf("%s%08lx\e[m", "\e[33;1m", ul(w));
      else
        Jdb::printf("%08lx", ul(w));
      break;
    }
}

void Jdb_dump_module::print_statline(unsigned long row, unsigned long col)
{
  char name[32];
  Jdb::printf_statline("dump",
                       _mode == 'd' ? "e=edit u=disasm D=dump <Space>=mode <CR>=goto addr"
                                    : "<Space>=mode",
                       "%c<%08lx> %s", _mode, ul(cell_addr(row, col)),
                       Jdb::space_name(_space, name, sizeof(name)));
}

bool Jdb_dump_module::edit_entry(unsigned long row, unsigned long col, unsigned x, unsigned y)
{
  Address const a = cell_addr(row, col);
  Unsigned32 old;
  if (!read(a, &old))
    return false;
  Jdb::cursor(y, x);
  Jdb::printf("%*s", int(col_width(col)), "");
  Jdb::printf_statline("dump", "<CR>=commit change", "edit <%08lx> = %08lx", ul(a), ul(old));
  Jdb::cursor(y, x);
  Mword v;
  // If the number input fails, the word stays as it was; the cell still counts as edited, because
  // its place on the screen was overwritten.
  if (Jdb::input_num(&v, 8, 16))
    {
      Unsigned32 const w = v;
      Jdb::poke_task({_space, a}, &w, sizeof(w));
    }
  return true;
}

void Jdb_dump_module::dump_to_gzip()
{
  Kernel_console *cons = Jdb::kernel_console();
  Jdb::cursor(Jdb::screen_height, 27);
  Jdb::printf("[\e[K");
  Mword start, end;
  if (!Jdb::input_num(&start, 8, 16))
    return;
  Jdb::printf("-");
  if (!Jdb::input_num(&end, 8, 16) || start > end)
    return;

  // Both ends of the range are read before this, so the prompts stay visible and the early returns
  // have nothing to undo.
  cons->start_exclusive(Console::Gzip);
  char const mode = _mode;
  _mode = 'd';
  unsigned long first_row, first_col, last_row, last_col;
  cell_of(start, first_row, first_col);
  cell_of(end, last_row, last_col);
  unsigned long const n = last_row > first_row ? last_row - first_row : 1;
  print(first_row, first_col, n);
  _mode = mode;
  cons->end_exclusive(Console::Gzip);
}

unsigned Jdb_dump_module::key_pressed(int key, unsigned long &row, unsigned long &col)
{
  Address const a = cell_addr(row, col);
  Unsigned32 w;
  switch (key)
    {
    case 'e':
      return _mode == 'd' ? Edit : Handled;
    case ' ':
      _mode = _mode == 'd' ? 'b' : _mode == 'b' ? 'c' : 'd';
      return Redraw;
    case '\n':
    case '\r':
      // The word is followed as an address in the same space, one level deeper, until level 8 is
      // reached. If the user goes back out of the nested dump this one is redrawn; any other end
      // closes this one too.
      if (_level > Max_level - 1 || _mode != 'd' || !read(a, &w))
        return Handled;
      return run(_space, w, _level + 1) == more_input ? Redraw : Exit;
    case '\t':
    case 'r':
      return Redraw;
    case 'u':
      return Handled;
    case 'c':
      if (_level > Max_level - 1 || _mode != 'd' || !read(a, &w))
        return Handled;
      // Words within 0x100000 of the chosen one are highlighted: 40001000 gives 3ff01000 to
      // 40101000. Clamping w first keeps the subtraction from going below 0 and the sum from
      // passing fffffffe.
      _low = (w > Highlight_reach ? w : Highlight_reach) - Highlight_reach;
      _high = (w < 0xffeffffe ? w : 0xffeffffe) + Highlight_reach;
      return Redraw;
    case Jdb::Key_end:
      // Goes to the last word of the page, 40001004 to 40001ffc, or from there to the last word of
      // the next page, 40002ffc.
      cell_of((a & (Page - 1)) == Page - 4 ? a + Page : (a | (Page - 1)) - 3, row, col);
      return Redraw;
    case Jdb::Key_home:
      if (_level > 0)
        return Back;
      if (_space == Jdb_address::Kernel && a == 0)
        return Handled;
      // Goes to the start of the page, or from there to the start of the page before. In a nested
      // dump Home has already gone back a level instead.
      cell_of((a & (Page - 1)) ? a & ~(Page - 1) : a - Page, row, col);
      return Redraw;
    case 'D':
      if (!Jdb::kernel_console()->find_console(Console::Gzip))
        return Handled;
      dump_to_gzip();
      return Redraw;
    default:
      return Nothing;
    }
}

Jdb_module::Action_code Jdb_dump_module::run(Mword space, Address addr, int level)
{
  // Kept on the stack, because a nested run() overwrites _level while the outer table is still
  // active.
  int const outer = _level;
  _level = level;
  _space = space;
  _mode = 'd';
  if (level == 0)
    Jdb::clear_screen();
  unsigned long row, col;
  cell_of(addr, row, col);
  int const r = Jdb_table::show(row, col);
  _level = outer;
  return r == 0 ? more_input : done;
}

Jdb_module::Action_code Jdb_dump_module::show(Mword space, Address addr, int level)
{ return the_dump->run(space, addr, level); }

Jdb_module::Action_code Jdb_dump_module::action(int, void *&args, char const *&fmt, int &next_char)
{
  Jdb_address_prompt &p = Jdb_address_prompt::prompt();
  switch (Action_code r = p.step(args, fmt, next_char))
    {
    case more_input:
    case more_input_keep_char:
      return r;
    case done:
      {
        Jdb_address const l = p.location();
        return run(l.space, l.addr, 0);
      }
    default:
      return done;
    }
}

// The static object is built on the first call and lives on, so the pointer used by show() stays
// valid.
void Jdb_setup::dump_module()
{
  static Jdb_dump_module m;
  the_dump = &m;
}
