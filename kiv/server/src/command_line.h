// The root task's command line: words, its own options and the named flag
// masks, and the argument text handed to the init program.
#pragma once

#include <stdint.h>

namespace Kiv {

// A counted string; it ends at its length or its first zero byte.
struct Cstr
{
  char const *p = nullptr;
  unsigned len = 0;

  unsigned length() const;
};

struct Token
{
  Cstr token, rest;
};

// The next word: quoted words lose their quotes; an unterminated quote
// gives an empty token, which ends all word processing.
Token next_token(Cstr text);

struct Flag_name
{
  char const *name;
  uint32_t value;
};

extern Flag_name const debug_flags[];
extern unsigned const num_debug_flags;
extern Flag_name const loader_flags[];
extern unsigned const num_loader_flags;

// The OR of the flags named in a list separated by ',', '|' or '+';
// unknown names are warned about under the option's name.
uint32_t parse_flags(Cstr list, Flag_name const *table, unsigned n, char const *option);

extern Cstr init_path;
extern uint32_t orvu_dbg;
extern uint32_t ldr_flags;

// Handles the options behind the first word (the root task's own name)
// and answers the argument text of the init program.
Cstr process_command_line(Cstr cmdline);

}
