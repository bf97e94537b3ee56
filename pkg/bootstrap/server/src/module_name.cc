#include "module_name.h"

#include <stdio.h>
#include <string.h>

void print_module_name(char const *cmdline, char const *alt)
{
  if (!cmdline)
    {
      printf("%s", alt);
      return;
    }
  size_t len = strcspn(cmdline, " ");
  // A long path loses its front, so that the name itself stays visible.
  size_t shown = len > 56 ? 56 : len;
  printf("%.*s", static_cast<int>(shown), cmdline + len - shown);
}
