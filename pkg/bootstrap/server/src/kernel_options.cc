#include "kernel_options.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "options.h"

namespace {

using namespace Zv_kernel_options;

// The words begin with a blank: an option counts only behind the kernel's
// name, never as the first word.
struct Boolean_opt
{
  char const *word;
  uint32_t flag;
};

struct Unsigned_opt
{
  char const *word;
  uint32_t flag;
  unsigned offset;                // of the value in the record
};

Boolean_opt const boolean_opts[] = {
  {" -wait", F_wait},
  {" -serial_esc", F_serial_esc},
  {" -noserial", F_noserial},
  {" -noscreen", F_noscreen},
  {" -esc", F_esc},
  {" -nojdb", F_nojdb},
  {" -nohlt", F_nohlt},
  {" -apic", F_apic},
  {" -loadcnt", F_loadcnt},
  {" -watchdog", F_watchdog},
  {" -irq0", F_irq0},
  {" -nosfn", F_nosfn},
  {" -jdb_never_stop", F_jdb_never_stop},
};

Unsigned_opt const unsigned_opts[] = {
  {" -kmemsize", F_kmemsize, __builtin_offsetof(Options, kmemsize)},
  {" -tbuf_entries", F_tbuf_entries, __builtin_offsetof(Options, tbuf_entries)},
  {" -out_buf", F_out_buf, __builtin_offsetof(Options, out_buf)},
};

// The value behind word when a blank or "=" separates it, else null.
char const *value_of(char const *cmdline, char const *word)
{
  char const *s = check_arg(cmdline, word);
  if (!s)
    return nullptr;
  s += strlen(word);
  return *s == ' ' || *s == '=' ? s + 1 : nullptr;
}

}

void kcmdline_parse(char const *cmdline, Options *options)
{
  if (!cmdline)
    return;

  // The record is packed: the compiler reaches its fields byte by byte.
  for (Boolean_opt const &o : boolean_opts)
    if (check_arg(cmdline, o.word))
      options->flags |= o.flag;

  for (Unsigned_opt const &o : unsigned_opts)
    if (char const *v = value_of(cmdline, o.word))
      {
        options->flags |= o.flag;
        uint32_t const value = strtol(v, nullptr, 0);
        memcpy(reinterpret_cast<char *>(options) + o.offset, &value, sizeof(value));
      }

  if (char const *v = value_of(cmdline, " -jdb_cmd"))
    {
      options->flags |= F_jdb_cmd;
      unsigned n = 0;
      while (n < sizeof(options->jdb_cmd) - 1 && v[n] && v[n] != ' ')
        {
          options->jdb_cmd[n] = v[n];
          ++n;
        }
      options->jdb_cmd[n] = 0;
    }

  if (check_arg(cmdline, "-comport") || check_arg(cmdline, "-comspeed")
      || check_arg(cmdline, "-comirq"))
    puts("WARNING: Command line options -comport, -comspeed and -comirq\n"
         "         have been moved to bootstrap and are shared between\n"
         "         Zelkor and bootstrap now. Please remove them from\n"
         "         your Zelkor command line, they do not have an effect\n"
         "         there.");
}
