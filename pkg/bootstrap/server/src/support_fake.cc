/*
 * Turns each fatal stop into a Boot_stop exception; a panic message is cut at 511 characters.
 */
#include "support_fake.h"

#include <cstdarg>
#include <cstdio>

#include "support.h"

void panic(char const *fmt, ...)
{
  char buf[512];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);
  throw Boot_stop(buf);
}

void reboot() { throw Boot_stop("reboot"); }
void boot_exit(int code) { throw Boot_stop("exit " + std::to_string(code)); }
