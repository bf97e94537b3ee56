// The page-table viewer: one table level of a memory space as a table of
// entries, decoded into frame, kind, memory mark and rights. A task's
// tables are stage-2 tables; the kernel task's is the kernel's own HYP
// stage-1 table, whose attribute fields differ.
#pragma once

#include "jdb_table.h"
#include "lpae.h"
#include "types.h"

class Mem_space;

class Jdb_ptab : public Jdb_table
{
public:
  // The top level of space, opened at nesting level nesting.
  Jdb_ptab(Mem_space *space, int nesting);

  // One entry as 16 characters (colour sequences aside): raw, or decoded
  // in the table format of the kernel's HYP table (hyp) or of stage 2.
  static void print_entry(Lpae::Pte e, unsigned level, bool hyp, bool raw);

  unsigned col_width(unsigned col) const override { return col ? 16 : 8; }
  unsigned long cols() const override;
  unsigned long rows() const override;
  void draw_entry(unsigned long row, unsigned long col) override;
  unsigned key_pressed(int key, unsigned long &row, unsigned long &col) override;
  void print_statline(unsigned long row, unsigned long col) override;

private:
  Jdb_ptab(Jdb_ptab const &up, Lpae::Pte *table, Address base);

  // The entry index of a cell, or entries() when the cell has none.
  unsigned index(unsigned long row, unsigned long col) const;
  unsigned entries() const { return _level ? Lpae::Entries : Lpae::L1_entries; }
  Address va(unsigned i) const { return _base + (Address(i) << Lpae::order(_level + 1)); }

  Lpae::Pte *_table;
  Address _base;
  int _nesting;
  Mem_space *_space;
  unsigned _level;
  bool _hyp;
  bool _raw = false;
};
