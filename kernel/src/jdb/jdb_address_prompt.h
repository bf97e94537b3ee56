// The debugger's input of a place in memory: an optional task ("t" and a
// kernel object) or physical memory ("p"), then a hexadecimal address. The
// commands that read a place run it step by step from their actions with
// the buffer and format that the parser hands them.
#pragma once

#include "jdb.h"
#include "jdb_module.h"

class Kobject;

class Jdb_address_prompt
{
public:
  enum : Address { No_address = ~Address(0) };

  // The buffer of a command's first character ("%C"); a step that finds
  // it just filled starts the input afresh.
  char *first_char() { return &_first; }

  // One step, called by the command's action with its arguments; answers
  // done (the place is complete), error, or more input with the buffer
  // and format set.
  Jdb_module::Action_code step(void *&args, char const *&fmt, int &next_char);

  // The address typed, No_address when none was.
  Address address() const { return _addr; }
  // Where that is: the kernel at 0 without task and address, physical
  // memory without a space, else the chosen space.
  Jdb_address location() const;

  static Jdb_address_prompt &prompt();

private:
  Jdb_module::Action_code take(char c, bool task_allowed, void *&args, char const *&fmt,
                               int &next_char);

  // The space of the location; No_space for physical memory.
  enum : Mword { No_space = ~Mword(0) };
  Mword _space = No_space;
  Address _addr = No_address;
  Kobject *_task = nullptr;
  char _first = 0;
  char _second = 0;
};
