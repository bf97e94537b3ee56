// The list viewer: a scrolling list of one item per line with display
// modes, links between items, a regular-expression filter and a detail
// line. Items are opaque to it; the viewer that derives from it walks and
// shows them.
#pragma once

#include "jdb_regex.h"

class String_buffer;

class Jdb_list
{
public:
  Jdb_list();

  virtual char const *mode_str() const { return "[std mode]"; }
  virtual void next_mode() {}
  // The "s" key.
  virtual void extra_action() {}
  virtual void *get_first() = 0;
  // The item's list line into line, or its detail text into detail.
  virtual void show_item(String_buffer *line, String_buffer *detail, void *item) = 0;
  virtual char const *get_head() const = 0;
  // Moves *item one step in dir (+1 or -1); 0 at the end.
  virtual int seek(int dir, void **item) = 0;
  // 0 leaves the list.
  virtual int enter_item(void *) { return 1; }
  virtual void *follow_link(void *item) { return item; }
  virtual int handle_key(void *, int) { return 0; }
  // Each level of parents indents the item's line by one blank.
  virtual void *parent(void *) { return nullptr; }
  // The item to use after a mode change.
  virtual void *get_valid(void *item) { return item; }
  virtual ~Jdb_list() = default;

  void set_start(void *item) { _start = item; }
  // Runs the viewer until the user leaves it.
  void do_list();

private:
  bool matches(void *item);
  // One step to an item that passes the filter; false (item unchanged) at
  // the end.
  bool filtered_seek(int dir, void **item);
  void *pass_filter(void *item);
  void *item_at(unsigned line);
  unsigned position();
  void draw_head();
  void draw();
  void filter_prompt();
  char const *line_text(void *item);

  void *_start = nullptr;
  void *_last = nullptr;
  void *_current = nullptr;
  char _filter[20] = {};
  unsigned _visible;
  unsigned _drawn = 0;
  Jdb_regex _regex;
};
