// What the kernel needs of its debugger. This kernel has none yet: the
// trap hook stays empty, and entering the debugger prints the reason and
// shuts down, as a kernel without debugger does.
#pragma once

#include "types.h"

namespace Jdb_hook {

// The debugger's trap handler; 0 while no debugger is installed.
extern Mword trap_handler;

inline bool installed() { return trap_handler != 0; }

}

// Enters the kernel debugger with a reason; returns when the user leaves it.
void enter_debugger(char const *reason);
// Runs the debugger commands given on the kernel command line (len
// characters, NUL-terminated); without debugger they are only reported.
void run_debugger_commands(char const *cmds, unsigned len);
