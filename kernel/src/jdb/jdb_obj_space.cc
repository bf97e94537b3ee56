/*
 * Draws a task's capability table as a grid and passes keys on to the object under the cursor.
 * Drawing, keys and status line find their capability the same way: the cell gives an index, and
 * slot() turns it into object, word and rights, or into an empty slot. They share the space chosen
 * in show_space and the raw display flag. The viewer is also registered as an object handler, so
 * it can be opened from other object views.
 */
#include "jdb_obj_space.h"

#include <string.h>

#include "jdb.h"
#include "jdb_kobject.h"
#include "jdb_setup.h"
#include "string_buffer.h"
#include "task.h"

Jdb_obj_space::Slot Jdb_obj_space::slot(Obj_space const *s, Mword index)
{
  // A null space, an index past the limit and an invalid entry give the same empty slot, so
  // callers need to test only the object.
  Cap_entry const *e = s && index < Obj_space::Index_limit ? s->entry(index) : nullptr;
  if (!e || !e->valid())
    return {nullptr, 0, 0};
  // The rights are spread over two places: the low two bits come from the word and the upper six
  // from the flags, with R added for a valid entry.
  return {e->obj(), e->word(), Unsigned8((e->flags() & 0xfc) | Cap_entry::R | (e->word() & 3))};
}

// The index column takes 6 characters and each slot 16 and a gap. A width of 80 gives 74 / 17 + 1
// = 5 columns, so 4 slots in a row.
unsigned long Jdb_obj_space::cols() const { return (Jdb::screen_width - 6) / 17 + 1; }

Obj_space const *Jdb_obj_space::table() const
{ return _space ? Task::of(_space)->obj_space() : nullptr; }

void Jdb_obj_space::draw_entry(unsigned long row, unsigned long col)
{
  if (!col)
    {
      Jdb::printf("%06lx", static_cast<unsigned long>(index(row, 1)));
      return;
    }
  Slot const s = slot(table(), index(row, col));
  Kobject *o = Kobject::of(s.obj);
  if (!o)
    Jdb::printf("       --       ");
  else if (_raw)
    Jdb::printf("%16lx", static_cast<unsigned long>((s.word & ~Mword(3)) | s.rights));
  else
    {
      // The type's name fills 7 columns, its colours not counted.
      char const *name = Jdb_kobject::kobject_type(o);
      // printf pads by bytes, so the invisible colour bytes are added to the width: 13 bytes with
      // 4 visible ones need 7 + 13 - 4 = 16.
      int const pad = 7 + int(strlen(name)) - int(Jdb::visible_len(name));
      Jdb::printf("%05lx%c%c%c %-*s", static_cast<unsigned long>(o->dbg_id()),
                  s.rights & Cap_entry::D ? 'D' : '-', s.rights & 2 ? 'S' : '-',
                  s.rights & 1 ? 'W' : '-', pad, name);
    }
}

unsigned Jdb_obj_space::key_pressed(int key, unsigned long &row, unsigned long &col)
{
  // This key and Home are handled before the slot is looked up, so they work on empty slots too.
  if (key == ' ')
    {
      _raw = !_raw;
      return Redraw;
    }
  if (key == Jdb::Key_home)
    return Exit;
  Kobject *o = Kobject::of(slot(table(), index(row, col)).obj);
  if (!o)
    return Nothing;
  Jdb::cursor(3, 1);
  return Jdb_kobject::handle_key(o, key) ? Redraw : Nothing;
}

void Jdb_obj_space::print_statline(unsigned long row, unsigned long col)
{
  static char line[128], detail[80];
  // The buffers are static and would otherwise still hold the text of the previous object.
  line[0] = detail[0] = 0;
  Mword const i = index(row, col);
  Slot const s = slot(table(), i);
  Kobject *o = Kobject::of(s.obj);
  Jdb::cursor(Jdb::screen_height - 1, 1);
  if (!o)
    {
      Jdb::printf("\e[K");
      Jdb::printf_statline("objs", "<Space>=mode", "%lx: -- INVALID --",
                           static_cast<unsigned long>(i));
      return;
    }
  String_buffer lb(line, sizeof(line)), db(detail, sizeof(detail));
  Jdb_kobject::print_obj(&lb, &db, true, o);
  Jdb::printf("%*s", int(Jdb::screen_width), detail);
  Jdb::printf_statline("objs", "<Space>=mode", "%lxr%x: %-*s", static_cast<unsigned long>(i),
                       unsigned(s.rights), int(strlen(line)), line);
}

bool Jdb_obj_space::handle_key(Kobject *o, int key)
{
  Mem_space *s = key == 'o' ? Jdb_kobject::space_of(o) : nullptr;
  if (!s)
    return false;
  show_space(s);
  return true;
}

char const *Jdb_obj_space::help_text(Kobject *o) { return Jdb_kobject::space_of(o) ? "o=objspace" : nullptr; }

void Jdb_obj_space::show_space(Mem_space *s)
{
  // The space must be set before show(), because the drawing and key methods reach the table
  // through it.
  _space = s;
  show(0, 0);
}

void Jdb_setup::obj_space_view()
{
  static Jdb_obj_space v;
  Jdb_kobject::register_handler(&v);
}
