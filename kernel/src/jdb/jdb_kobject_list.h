// The list of kernel objects ("Q", and the task list "s"): one line per
// registered object, in registry order, filtered by the current display
// mode; the blank key cycles through the modes.
#pragma once

#include "jdb_kobject.h"
#include "jdb_list.h"

class Jdb_kobject_list : public Jdb_list
{
public:
  // A display mode; the viewers add theirs at start-up.
  struct Mode
  {
    Mode *next;
    char const *name;
    Jdb_kobject::Filter *filter;
  };

  // At the front of the mode list.
  static void add_first_mode(Mode *m);
  // Behind the first mode (or as the first when there is none).
  static void add_mode(Mode *m);
  static Mode *first_mode() { return _modes; }

  // In the first mode of the list.
  Jdb_kobject_list();
  // Without a mode, with its own filter.
  explicit Jdb_kobject_list(Jdb_kobject::Filter *f) : _filter(f) {}

  char const *get_head() const override { return "[Objects]"; }
  char const *mode_str() const override { return _mode ? _mode->name : "[Objects]"; }
  void next_mode() override;
  void *get_first() override { return Jdb_kobject::first(_filter); }
  void show_item(String_buffer *line, String_buffer *detail, void *item) override;
  int seek(int dir, void **item) override;
  int enter_item(void *item) override;
  void *follow_link(void *item) override;
  int handle_key(void *item, int key) override;
  void *get_valid(void *item) override;

private:
  Mode *_mode = nullptr;
  Jdb_kobject::Filter *_filter = nullptr;

  static Mode *_modes;
};
