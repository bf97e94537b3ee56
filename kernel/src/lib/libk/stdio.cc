// The kernel's <stdio.h> output routines: each one output call under the
// output lock, through the kernel console's back end.

#include <stdio.h>
#include <string.h>

#include "format.h"
#include "kernel_console.h"

// The variadic arguments are packed into a va_list because the back end formats and writes under
// one hold of the lock.
int printf(char const *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  int n = Libc_backend::locked_vprintf(fmt, args);
  va_end(args);
  return n;
}

int vprintf(char const *fmt, va_list args)
{ return Libc_backend::locked_vprintf(fmt, args); }

int puts(char const *s)
{
  // Held across both writes so that text and newline stay together; that is why the calls below
  // are the plain write() and not locked_write().
  Output_lock::Guard g;
  if (!Libc_backend::write(s, strlen(s)) || !Libc_backend::write("\n", 1))
    return EOF;
  return 1;
}

int putchar(int c)
{
  char ch = c;
  // Going through unsigned char keeps a written 0xff apart from EOF: it returns 255, not -1.
  return Libc_backend::locked_write(&ch, 1) ? static_cast<unsigned char>(ch) : EOF;
}

int putstr(char const *s)
{ return Libc_backend::locked_write(s, strlen(s)) ? 1 : EOF; }

// The length comes from the caller, so s needs no terminator and may contain zero bytes.
int putnstr(char const *s, size_t len)
{ return Libc_backend::locked_write(s, len) ? static_cast<int>(len) : EOF; }

int snprintf(char *buf, size_t size, char const *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  int n = Format::vformat_buffer(buf, size, fmt, args);
  va_end(args);
  return n;
}

int vsnprintf(char *buf, size_t size, char const *fmt, va_list args)
{ return Format::vformat_buffer(buf, size, fmt, args); }
