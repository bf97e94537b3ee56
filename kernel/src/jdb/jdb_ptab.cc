// "p": the page tables of a task, or of the kernel, level by level.

#include "jdb_ptab.h"

#include "jdb.h"
#include "jdb_dump_module.h"
#include "jdb_kobject.h"
#include "jdb_kobject_handler.h"
#include "jdb_setup.h"
#include "kernel_task.h"
#include "thread.h"
#include "pmem_window.h"

namespace {

// Gives the %lx conversions the exact type they expect.
inline unsigned long ul(Mword v) { return v; }

// The shown levels count from 0, the page table's from 1.
bool is_table(Lpae::Pte e, unsigned level) { return Lpae::is_table(e, level + 1); }

Mem_space *kernel_space() { return Kernel_task::kernel_task(); }

}

// Reads space->dir(), so space must not be null; show_space() checks that first. The entry format
// follows from whether this is the kernel task's space.
Jdb_ptab::Jdb_ptab(Mem_space *space, int nesting)
: _table(space->dir()), _base(0), _nesting(nesting), _space(space), _level(0),
  _hyp(space == kernel_space())
{}

// A view one level down: space and entry format carry over, base is the first address the parent
// entry covers, and the raw mode starts off again.
Jdb_ptab::Jdb_ptab(Jdb_ptab const &up, Lpae::Pte *table, Address base)
: _table(table), _base(base), _nesting(up._nesting + 1), _space(up._space),
  _level(up._level + 1), _hyp(up._hyp)
{}

// Each branch fills exactly 16 columns, for example 13 + 1 + 1 + 1 for a decoded entry, because
// the table layout relies on col_width().
void Jdb_ptab::print_entry(Lpae::Pte e, unsigned level, bool hyp, bool raw)
{
  if (raw)
    {
      Jdb::printf("%16llx", static_cast<unsigned long long>(e));
      return;
    }
  if (!(e & Lpae::Valid))
    {
      Jdb::printf("        -       ");
      return;
    }
  bool const table = is_table(e, level);
  Address const target = table ? Lpae::table_addr(e) : Lpae::out_addr(e, level + 1);
  // Bit 1 separates a table from a block on the upper two levels. On the last level it marks a
  // page, and a valid entry without it shows as "?".
  char const kind = level == 0 ? (e & 2 ? 'P' : 'G')
                    : level == 1 ? (e & 2 ? 'P' : 'M') : (e & 2 ? 'p' : '?');
  if (table)
    {
      Jdb::printf("%13lx%s%c-", ul(target >> 12), "-", kind);
      return;
    }
  // Normal write-back memory shows as "-", anything else as a blue n. HYP
  // stage 1: the attribute index and AP[2] (read-only); stage 2: the memory
  // attributes and the write permission.
  bool normal, writable;
  if (hyp)
    {
      normal = ((e >> 2) & 7) == Lpae::Hyp::Normal;
      writable = !(e & 0x80);
    }
  else
    {
      normal = (e & Lpae::S2::Memattr_mask) == Lpae::S2::Memattr_cached;
      writable = e & Lpae::S2::Hap_w;
    }
  Jdb::printf("%13lx%s%c%s%c\e[m", ul(target >> 12), normal ? "-" : "\e[34;1mn\e[m", kind,
              (e & Lpae::Xn) ? "\e[31m" : "", writable ? 'w' : 'r');
}

// At width 80: (80 - 8) / 17 + 1 = 5, the address column and four entries of 16 characters plus a
// separator.
unsigned long Jdb_ptab::cols() const { return (Jdb::screen_width - 8) / 17 + 1; }

// Rounds up: 10 entries with 5 columns need (10 + 3) / 4 = 3 rows. The check avoids dividing by
// zero when only the address column fits.
unsigned long Jdb_ptab::rows() const
{ return cols() > 1 ? (entries() + cols() - 2) / (cols() - 1) : 0; }

// With 5 columns, row 2 and column 3 give 2 * 4 + 3 - 1 = 10. For column 0 the subtraction may
// wrap, but the test of col discards the result.
unsigned Jdb_ptab::index(unsigned long row, unsigned long col) const
{
  unsigned long const i = row * (cols() - 1) + col - 1;
  return col && i < entries() ? unsigned(i) : entries();
}

void Jdb_ptab::draw_entry(unsigned long row, unsigned long col)
{
  if (col == 0)
    {
      // Column 0 shows where the row's first entry itself lies in memory, not the address it maps.
      unsigned const i = index(row, 1);
      if (i < entries())
        Jdb::printf("%08lx", ul(reinterpret_cast<Address>(&_table[i])));
      else
        Jdb::printf("        ");
      return;
    }
  unsigned const i = index(row, col);
  if (i >= entries())
    Jdb::printf("   ###  ");
  else
    print_entry(_table[i], _level, _hyp, _raw);
}

// A cell without an entry shows ffffffff. The cast requires the space to be a Task.
void Jdb_ptab::print_statline(unsigned long row, unsigned long col)
{
  unsigned const i = index(row, col);
  Jdb::printf_statline("p:", "<Space>=mode <CR>=goto page/next level",
                       "<level=%1d> <%08lx> task D:%lx", int(_level),
                       ul(i < entries() ? va(i) : 0xffffffff),
                       ul(static_cast<Task *>(_space)->dbg_id()));
}

unsigned Jdb_ptab::key_pressed(int key, unsigned long &row, unsigned long &col)
{
  switch (key)
    {
    case ' ':
      _raw = !_raw;
      return Redraw;
    case 'u':
      return Handled;
    case '\r':
    case '\n':
      {
        unsigned const i = index(row, col);
        // Bounds how deeply views nest, since each one runs inside the key handler of the one
        // above. Column 0 and invalid entries have nothing to open.
        if (_nesting > 7 || i >= entries() || !(_table[i] & Lpae::Valid))
          return Handled;
        Lpae::Pte const e = _table[i];
        if (is_table(e, _level))
          {
            // The entry holds a physical address; a table with no virtual address cannot be read,
            // so the key then does nothing.
            Address const next = Pmem_window::phys_to_virt(Lpae::table_addr(e));
            if (next == Invalid_address)
              return Handled;
            Jdb_ptab sub(*this, reinterpret_cast<Lpae::Pte *>(next), va(i));
            // A nonzero result passes Exit up through all the open views. Otherwise this view is
            // redrawn, as the lower one has drawn over it.
            return sub.show(0, 1) ? Exit : Redraw;
          }
        // The kernel's own addresses are the kernel space of the dump.
        Mword const space = _hyp ? Mword(Jdb_address::Kernel) : reinterpret_cast<Mword>(_space);
        // A block or page opens as a memory dump at the first address it maps.
        return Jdb_dump_module::show(space, va(i), _nesting + 1) == Jdb_module::more_input
               ? Redraw : Exit;
      }
    case Jdb::Key_home:
      // The outermost view has no view to go back to.
      return _nesting > 0 ? Back : Nothing;
    default:
      return Nothing;
    }
}

// ---------------------------------------------------------- the command

namespace {

// The table of a space, as a view opened from another at nesting level.
void show_space(Mem_space *space, int nesting)
{
  // Must come before the constructor, which dereferences space.
  if (!space || !space->dir())
    return;
  if (!nesting)
    Jdb::clear_screen();
  Jdb_ptab(space, nesting).show(0, 1);
}

// The key "p" of the object viewer on a task or a thread.
class Jdb_ptab_handler : public Jdb_kobject_handler
{
public:
  int show_kobject(Kobject *, int) override { return 1; }
  char const *help_text(Kobject *o) override
  {
    return Jdb_kobject::space_of(o) ? "p=ptab" : nullptr;
  }
  // Claims only "p" on an object that has a space; once claimed, the key counts as handled even if
  // the space has no table to show.
  bool handle_key(Kobject *o, int key) override
  {
    Mem_space *s = key == 'p' ? Jdb_kobject::space_of(o) : nullptr;
    if (!s)
      return false;
    // Nesting level 1 lets the home key lead back to the object viewer.
    show_space(s, 1);
    return true;
  }
};

// The command takes up to two passes. The first reads one character: a line end or blank selects
// the kernel's table, anything else starts a task argument, which the second pass reads into
// _task.
class Jdb_ptab_module : public Jdb_module
{
public:
  Jdb_ptab_module() : Jdb_module("INFO") {}

  Action_code action(int, void *&args, char const *&fmt, int &next_char) override
  {
    Mem_space *space = kernel_space();
    if (args == &_first)
      {
        if (_first != '\n' && _first != '\r' && _first != ' ')
          {
            // The cast keeps a character above 127 from turning negative, where -1 would mean that
            // none is pending.
            next_char = static_cast<unsigned char>(_first);
            fmt = "%q";
            args = &_task;
            // Plain more_input would drop the character, so "p5" would lose its 5.
            return more_input_keep_char;
          }
      }
    else if (_task)
      {
        Task *t = dyn_cast<Task>(_task);
        // An object that is not a task ends the command with nothing shown; a null _task skips
        // this branch and shows the kernel's table.
        if (!t)
          return done;
        space = t;
      }
    show_space(space, 0);
    return done;
  }

  int num_cmds() const override { return 1; }

  Cmd const *cmds() const override
  {
    static Cmd const c[] = {
      {0, "p", "ptab", "%C", "p[<taskno>]\tshow pagetable of current/given task", &_first},
    };
    return c;
  }

private:
  // Static because the static command table holds its address, which action() also compares to
  // recognise the first pass.
  static char _first;
  static Kobject *_task;
};

char Jdb_ptab_module::_first;
Kobject *Jdb_ptab_module::_task;

}

void Jdb_setup::ptab_module()
{
  // Both objects are static, so the pointer handed to register_handler() stays valid after the
  // return.
  static Jdb_ptab_module m;
  static Jdb_ptab_handler h;
  Jdb_kobject::register_handler(&h);
}
