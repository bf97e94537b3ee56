/*
 * Serves the generic list viewer with registered kernel objects, walking them through Jdb_kobject
 * under the filter of the current display mode. Start-up code links the modes into one static
 * list, and a list built without its own filter starts in the front mode.
 */
#include "jdb_kobject_list.h"

#include "jdb.h"
#include "jdb_kobject_handler.h"

constinit Jdb_kobject_list::Mode *Jdb_kobject_list::_modes = nullptr;

namespace {

Kobject *obj(void *item) { return static_cast<Kobject *>(item); }

}

void Jdb_kobject_list::add_first_mode(Mode *m)
{
  m->next = _modes;
  _modes = m;
}

void Jdb_kobject_list::add_mode(Mode *m)
{
  if (!_modes)
    {
      add_first_mode(m);
      return;
    }
  // Later modes land directly behind the first, so adding A, B, C gives the order A, C, B.
  m->next = _modes->next;
  _modes->next = m;
}

Jdb_kobject_list::Jdb_kobject_list() : _mode(_modes), _filter(_modes ? _modes->filter : nullptr) {}

void Jdb_kobject_list::next_mode()
{
  // A list built with its own filter has no mode and keeps that filter.
  if (!_mode)
    return;
  _mode = _mode->next ? _mode->next : _modes;
  _filter = _mode->filter;
}

void Jdb_kobject_list::show_item(String_buffer *line, String_buffer *detail, void *item)
{
  if (item)
    Jdb_kobject::print_obj(line, detail, false, obj(item));
}

int Jdb_kobject_list::seek(int dir, void **item)
{
  Kobject *o = obj(*item);
  Kobject *n = dir > 0 ? Jdb_kobject::next(o, _filter) : Jdb_kobject::prev(o, _filter);
  if (!n)
    return 0;
  *item = n;
  return 1;
}

int Jdb_kobject_list::enter_item(void *item) { return Jdb_kobject::show_kobject(obj(item), 1); }

void *Jdb_kobject_list::follow_link(void *item)
{
  Jdb_kobject_handler *h = Jdb_kobject::find_handler(obj(item));
  return h ? h->parent(obj(item)) : item;
}

int Jdb_kobject_list::handle_key(void *item, int key)
{
  if (!item)
    return 0;
  Jdb::cursor(3, 1);
  return Jdb_kobject::handle_key(obj(item), key);
}

void *Jdb_kobject_list::get_valid(void *item)
{
  if (item && (!_filter || _filter(obj(item))))
    return item;
  // Null, or an object that the new mode hides, gives way to the first one it shows.
  return get_first();
}
