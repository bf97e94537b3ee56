// The object-space viewer: a task's capability table as a grid of slots,
// each with the object it names and its rights (or the raw slot word).
// The key "o" on a task, or on a thread of a task, opens it.
#pragma once

#include "jdb_kobject_handler.h"
#include "jdb_table.h"
#include "obj_space.h"

class Mem_space;

class Jdb_obj_space : public Jdb_table, public Jdb_kobject_handler
{
public:
  Jdb_obj_space() : Jdb_table(1) {}

  // The capability of a slot: its object (null for none) and its
  // rights in the flexpage encoding (W, S, R, D and the object rights).
  struct Slot
  {
    Kobject_interface *obj;
    Mword word;
    Unsigned8 rights;
  };
  static Slot slot(Obj_space const *s, Mword index);
  // The index of a cell: the first column holds the row's first index.
  Mword index(unsigned long row, unsigned long col) const { return row * (cols() - 1) + col - 1; }

  unsigned col_width(unsigned col) const override { return col ? 16 : 6; }
  unsigned long cols() const override;
  unsigned long rows() const override { return 0x100000 / (cols() - 1); }
  void draw_entry(unsigned long row, unsigned long col) override;
  unsigned key_pressed(int key, unsigned long &row, unsigned long &col) override;
  void print_statline(unsigned long row, unsigned long col) override;

  int show_kobject(Kobject *, int) override { return 1; }
  bool handle_key(Kobject *o, int key) override;
  char const *help_text(Kobject *o) override;

  // Runs the viewer on the space's table.
  void show_space(Mem_space *s);

private:
  Obj_space const *table() const;

  Mem_space *_space = nullptr;
  bool _raw = false;
};
