// Option words of the boot loader's command lines.
#pragma once

// The position of word in cmdline, or null (also for a null cmdline).
char const *check_arg(char const *cmdline, char const *word);
// The first occurrence of word at the start of the line or behind white
// space; occurrences inside other words are skipped.
char const *check_arg_str(char const *cmdline, char const *word);
// A number in C notation with an optional G, M or K/k suffix; answers 1
// when the conversion fails, else 0 with end behind what was read.
int parse_memvalue(char const *text, unsigned long long *value, char const **end);
