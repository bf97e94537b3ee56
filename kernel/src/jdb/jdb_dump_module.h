// "d": memory of the kernel, of physical memory or of a task as a table of
// 32-bit words; words can be edited, followed as addresses into nested
// dumps and written to the gzip console. Other viewers open it too.
#pragma once

#include "jdb.h"
#include "jdb_module.h"
#include "jdb_table.h"

class Jdb_dump_module : public Jdb_module, public Jdb_table
{
public:
  enum : int { Max_level = 8 };

  Jdb_dump_module();

  // The dump of space at addr, opened from a viewer at level - 1: more
  // input when the user went back out of it, else done.
  static Action_code show(Mword space, Address addr, int level);

  // ---------------------------------------------------------- module
  Action_code action(int cmd, void *&args, char const *&fmt, int &next_char) override;
  int num_cmds() const override { return 1; }
  Cmd const *cmds() const override;

  // ----------------------------------------------------------- table
  unsigned col_width(unsigned col) const override { return col && _mode == 'c' ? 4 : 8; }
  unsigned long cols() const override;
  unsigned long rows() const override;
  void draw_entry(unsigned long row, unsigned long col) override;
  unsigned key_pressed(int key, unsigned long &row, unsigned long &col) override;
  void print_statline(unsigned long row, unsigned long col) override;
  bool edit_entry(unsigned long row, unsigned long col, unsigned x, unsigned y) override;

  // Bytes per row; the address of a cell, the cell of an address.
  Address row_bytes() const { return 4 * (cols() - 1); }
  Address cell_addr(unsigned long row, unsigned long col) const
  { return row * row_bytes() + (col - 1) * 4; }
  void cell_of(Address a, unsigned long &row, unsigned long &col) const
  {
    row = a / row_bytes();
    col = (a % row_bytes()) / 4 + 1;
  }

private:
  Action_code run(Mword space, Address addr, int level);
  bool read(Address a, Unsigned32 *w) const;
  void dump_to_gzip();

  int _level = 0;
  Mword _space = Jdb_address::Kernel;
  char _mode = 'd';
  Address _low = 0, _high = 0;         // the highlighted words
};
