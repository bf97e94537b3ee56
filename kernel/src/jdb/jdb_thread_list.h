// The thread lists of the debugger: a CPU's ready queue or all threads,
// one row per thread, in list order or sorted by priority, debug ID or
// task.
#pragma once

#include "jdb_module.h"
#include "types.h"

class Thread;

class Jdb_thread_list : public Jdb_module
{
public:
  Jdb_thread_list() : Jdb_module("INFO") {}

  Action_code action(int cmd, void *&args, char const *&fmt, int &next_char) override;
  int num_cmds() const override { return 2; }
  Cmd const *cmds() const override { return _cmds; }

  // The time-out column for r microseconds left.
  static void timeout_text(Signed64 r, char *buf, unsigned size);

  // 0 unsorted, 1 by priority, 2 by debug ID, 3 by task; kept between uses.
  static int sort_mode;

private:
  // No walk goes further, whatever the lists hold.
  enum : unsigned { Max_walk = 1024 };

  Thread *next(Thread *t) const;
  Thread *prev(Thread *t) const;
  long key(Thread *t) const;
  Thread *sorted_step(Thread *t, int dir) const;
  // Up to |n| rows from *pos (calling cb for it and each row reached);
  // true when *pos moved.
  bool step(int n, Thread **pos, void (Jdb_thread_list::*cb)(Thread *) = nullptr);
  void print_row(Thread *t);
  void print_header();
  void prepare(Thread *start);
  void to_top(Thread *t);
  unsigned row_of(Thread *t);
  Thread *at_row(unsigned y);
  void draw();
  void show(char kind, Thread *start);
  void dump(char kind, Thread *start);

  bool _dump = false;
  char _kind = 'p';
  char _arg = 0;
  int _cpu_arg = 0;
  unsigned _cpu = 0;
  unsigned _steps = 0;
  unsigned _rows = 0;
  Thread *_start = nullptr;
  Thread *_top = nullptr;
  Cmd const _cmds[2] = {
    {0, "l", "list", "%C", "l{r|p}\tshow ready/present list", &_arg},
    {1, "", "threadlist", "%C", nullptr, &_arg},
  };
};
