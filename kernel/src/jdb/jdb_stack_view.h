// The kernel-stack view, the lower half of the thread control-block
// screen: a thread's 4 KB block as a grid of words, coloured by what they
// point to, with a cursor whose word the status line explains and that
// the operator can overwrite. In dump mode the whole block as text.
// Words are read only where the kernel's table maps them.
#pragma once

#include "types.h"

class Jdb_stack_view
{
public:
  enum : Mword { Block_size = 0x1000, Last_word = 0xffc, Frame_words = 0xfec };
  enum : unsigned { First_row = 17 };

  // Opens on the line of sp with the cursor on its word; current: the
  // block is the debugger's current thread's.
  void init(Address sp, bool current);
  void draw(bool dump);
  // Draws the cursor's word (highlighted or plain) and explains it.
  void draw_cursor(bool highlight);
  // "e" edits the word, the movement keys move the cursor; *redraw is
  // set when the block must be drawn again. True when taken.
  bool handle_key(int key, bool *redraw);

  // The word at a block offset; false when it lies outside the block or
  // the kernel's table does not map it.
  bool word(Mword offset, Mword *v) const;
  // The word under the cursor.
  bool cursor_word(Mword *v) const { return word(_cursor_offset, v); }
  Mword cursor_offset() const { return _cursor_offset; }
  Address base() const { return _base; }
  // One of the five words of the user entry frame at the block's end.
  static bool is_frame_word(Mword offset) { return offset >= Frame_words && offset <= Last_word; }
  void toggle_colours() { _colours = !_colours; }

  static unsigned words_per_line();
  static unsigned bytes_per_line() { return 4 * words_per_line(); }
  static unsigned block_lines() { return (Block_size + bytes_per_line() - 1) / bytes_per_line(); }
  static unsigned visible_lines();

private:
  void draw_word(Mword offset, bool highlight) const;
  void draw_line(unsigned line) const;
  void edit(bool *redraw);

  bool _current = false;
  Address _sp = 0;
  Address _base = 0;
  Mword _cursor_offset = 0;
  unsigned long _first_line = 0;
  unsigned _cursor_row = 0;
  unsigned _cursor_col = 0;
  bool _colours = true;
  bool _status_row = true;
};
