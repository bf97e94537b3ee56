// A view of kernel objects for the debugger's object viewers: of one
// object type (and the types derived from it), or of every type when no
// type is given. Handlers register once at start-up (Jdb_kobject) and
// live for ever.
#pragma once

#include <zv/msg_tag.h>
#include <zv/utcb.h>

#include "kobject.h"

class String_buffer;
class Task;

class Jdb_kobject_handler
{
  friend class Jdb_kobject;

public:
  explicit Jdb_kobject_handler(Kobject_type const *type = nullptr) : _type(type) {}

  // The full view at a nesting level (0 from a command): non-zero to go
  // back to the calling view, 0 when the viewing ended there.
  virtual int show_kobject(Kobject *o, int level) = 0;
  // Appends the object's one-line summary.
  virtual void show_kobject_short(String_buffer *, Kobject *, bool /*dense*/) {}
  // Where the object list's Tab link leads.
  virtual Kobject *parent(Kobject *o) { return o; }
  // An object operation of the debugger protocol (MR0 holds the
  // operation number, *reply the request's tag): true when served, the
  // reply in *reply and utcb.
  virtual bool handle_request(Kobject *, Zv::Msg_tag *, Zv::Utcb *) { return false; }
  // A key typed on the object in a viewer: true when taken.
  virtual bool handle_key(Kobject *, int) { return false; }
  // Key help for the object's detail line; null: none.
  virtual char const *help_text(Kobject *) { return nullptr; }
  virtual Task *task_of(Kobject *) { return nullptr; }

  Kobject_type const *type() const { return _type; }

  Jdb_kobject_handler(Jdb_kobject_handler const &) = delete;
  Jdb_kobject_handler &operator = (Jdb_kobject_handler const &) = delete;

protected:
  ~Jdb_kobject_handler() = default;

private:
  Kobject_type const *_type;
  Jdb_kobject_handler *_next = nullptr;
};
