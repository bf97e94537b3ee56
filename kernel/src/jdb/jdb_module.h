// A command module: an array of command records and one action that runs
// any of them. Modules enter one list, newest first, under a category;
// lookups and the help screen walk it in that order.
#pragma once

#include "types.h"

class Jdb_category;

class Jdb_module
{
public:
  // What an action answers.
  enum Action_code
  {
    done = 0,                  // stay in the debugger
    leave = 1,                 // leave the debugger
    done_flagged = 2,          // finished; reported as true by the command runners
    error = 3,
    more_input = 4,            // parse more with the format and buffer set
    more_input_keep_char = 5,  // the same, keeping the pushed-back character
  };

  // One command record (24 bytes).
  struct Cmd
  {
    Mword id;                  // passed to the action
    char const *short_name;    // usually one key; empty or null: none
    char const *long_name;     // null: none
    char const *format;        // the argument format; "" for none
    char const *help;          // null: not listed; tab ends the syntax column
    void *argbuf;              // where the parser stores the arguments
  };

  explicit Jdb_module(char const *category);
  virtual ~Jdb_module();

  // args and fmt hold the buffer and format of the pass that was parsed;
  // an action that asks for more input leaves the next ones there.
  virtual Action_code action(int cmd, void *&args, char const *&fmt, int &next_char) = 0;
  virtual int num_cmds() const = 0;
  virtual Cmd const *cmds() const = 0;

  // The first record whose short or long name matches.
  Cmd const *find_cmd(char const *name, bool short_name, bool exact) const;

  Jdb_category const *category() const { return _cat; }
  Jdb_module *next() const { return _next; }
  static Jdb_module *first() { return _first; }

  Jdb_module(Jdb_module const &) = delete;
  Jdb_module &operator = (Jdb_module const &) = delete;

private:
  Jdb_module *_next;
  Jdb_module **_pprev;
  Jdb_category const *_cat;

  static Jdb_module *_first;
};

static_assert(sizeof(Jdb_module::Cmd) == 6 * sizeof(Mword));
