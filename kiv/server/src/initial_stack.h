// The initial stack of a program the root task starts. It is built
// downwards in the stack's last page, the only page the root task fills;
// every address stored in it is an address in the program.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <zv/program_start.h>

#include "command_line.h"
#include "prog_start_info.h"

namespace Kiv {

class Name_space;

// The program's slots of the root name space's entries, visited in name
// order: "jdb" in the debugger's slot, every other in the next from
// 0x15000 on.
class Named_slots
{
public:
  uint32_t next(char const *name, unsigned len);
  // The slot index behind the last named capability.
  uint32_t first_free_index() const;

private:
  uint32_t _next = Zv::Prog_first_named;
};

class Initial_stack
{
public:
  enum : uint32_t { Page = 0x1000 };

  // local_top: the root task's address of the end of the stack's last
  // page; target_top: the program's address of it.
  Initial_stack(char *local_top, uint32_t target_top);

  // The program path (argv[0]) at the very top, below it each word of the
  // argument text; then aligned to 8 bytes.
  void push_arguments(Cstr path, Cstr text);
  // Below the strings: the aux block, the named capabilities (the entries
  // of names), the environment block, the aux vector, the environment and
  // argument pointers and argc.
  void push_tables(Prog_start_info const &info, Name_space const &names);

  // The program's initial stack pointer once the tables are in.
  uint32_t sp() const { return target(_fill); }
  uint32_t target(char const *local) const;
  char const *fill() const { return _fill; }
  unsigned argc() const { return _argc; }

private:
  // n bytes below the fill pointer; Zv::Bounds_error below the page.
  char *alloc(size_t n);
  uint32_t push(void const *data, size_t n);
  uint32_t push_word(uint32_t w) { return push(&w, sizeof(w)); }
  void push_string(Cstr s);
  void align_down(unsigned a);

  char *_top;
  char *_fill;
  uint32_t _target_top;
  char const *_argv0 = nullptr;         // the path, the highest string
  char const *_strings = nullptr;       // the lowest string
  unsigned _argc = 0;
};

}
