// Unit tests: the debugger's command execution records the commands.

#include <cstring>

#include "jdb_fake.h"
#include "jdb_hook.h"
#include "kassert.h"

void run_debugger_commands(char const *cmds, unsigned len)
{
  assert(std::strlen(cmds) == len);
  Jdb_fake::commands.push_back(cmds);
}
