// Up to eight consoles behind one: text goes to every console whose output
// is enabled, characters come from those whose input is enabled. The
// consoles take no locks; output is serialised by the output lock.
#pragma once

#include "console.h"

class Mux_console : public Console
{
public:
  enum { Max_consoles = 8 };

  constexpr Mux_console() : Console(Inenabled | Outenabled) {}

  int write(char const *text, size_t len) override;
  int getchar(bool blocking = true) override;
  int char_avail() const override;
  Mword get_attributes() const override;
  // Inserts at min(pos, count); refuses failed consoles, a full table and
  // positions above 7.
  virtual bool register_console(Console *c, unsigned pos = 0);

  // Input stays blocked until the word "input" is typed.
  void block_input() { _block_until = ~0ULL; }
  // Input stays blocked for us microseconds of the info page's clock.
  void block_input_for(Unsigned64 us);
  // While blocked, typed characters are swallowed, watching for "input".
  bool input_blocked();

  // Keeps one waiting character for the next getchar.
  void poll_input();

  // For every console that shares a bit with match (0: all) and none with
  // exclude (0: none): state := (state & and_mask) | or_mask.
  void change_state(Mword match, Mword exclude, Mword and_mask, Mword or_mask);
  Console *find_console(Mword kind) const;
  // Only the consoles of kind stay enabled; and back.
  void start_exclusive(Mword kind);
  void end_exclusive(Mword kind);
  void save_states(Mword *states) const;
  void restore_states(Mword const *states);
  void list_consoles() const;

  // Whether a key can arrive at all: some console has its input enabled and
  // can tell whether a key waits. One that cannot (a filter whose device is
  // off, a console without input) would keep a blocking read waiting for
  // ever.
  bool input_possible() const;

  unsigned num_consoles() const { return _count; }
  Console *registered(unsigned i) const { return i < _count ? _cons[i] : nullptr; }

private:
  int _pending = -1;
  unsigned _count = 0;
  Console *_cons[Max_consoles] = {};
  Unsigned64 _block_until = 0;        // 0 not blocked, all ones until "input"
  unsigned _input_match = 0;          // letters of "input" typed so far
};
