/*
 * Finds option words by plain text search, answering pointers into the caller's string, and parses
 * sizes with binary suffixes.
 */
#include "options.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

char const *check_arg(char const *cmdline, char const *word)
{
  return cmdline ? strstr(cmdline, word) : nullptr;
}

char const *check_arg_str(char const *cmdline, char const *word)
{
  if (!cmdline)
    return nullptr;
  for (char const *s = cmdline; (s = strstr(s, word)); s += strlen(word))
    if (s == cmdline || isspace(static_cast<unsigned char>(s[-1])))
      return s;
  return nullptr;
}

int parse_memvalue(char const *text, unsigned long long *value, char const **end)
{
  char *e;
  *value = strtoull(text, &e, 0);
  *end = e;
  // strtoull answers this value on overflow, so the same number written out is refused too, before
  // any suffix is read.
  if (*value == ~0ULL)
    return 1;
  switch (*e)
    {
    case 'G': *value <<= 30; ++*end; break;
    case 'M': *value <<= 20; ++*end; break;
    case 'K':
    case 'k': *value <<= 10; ++*end; break;
    default: break;
    }
  return 0;
}
