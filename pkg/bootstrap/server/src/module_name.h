#pragma once

// The first word of a command line, at most its last 56 characters; alt
// when there is no command line.
void print_module_name(char const *cmdline, char const *alt);
