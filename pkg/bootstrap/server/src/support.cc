// The boot loader's side of its C library: console, keyboard, exits.

#include "support.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/types.h>

#include "basic_ostream.h"
#include "platform_base.h"
#include "stdio_uart.h"

extern "C" {

int write(int fd, void const *buf, size_t count)
{
  long r = stdio_write(fd, static_cast<char const *>(buf), count);
  if (r < 0)
    errno = EBADF;
  return r;
}

int getchar()
{ return stdio_getchar(); }

off_t lseek(int, off_t, int)
{ return 0; }

[[noreturn]] void _exit(int)
{
  puts("\n\e[1mKey press reboots...\e[m");
  getchar();
  puts("Rebooting.\n");
  reboot_arch();
}

// Registered exit handlers are not run.
[[noreturn]] void exit(int code)
{ _exit(code); }

// Where the C library's assert() lands.
[[noreturn]] void __assert_func(char const *file, int line, char const *function,
                                char const *assertion)
{
  printf("%s:%d: %s: Assertion `%s' failed.\n", file, line,
         function ? function : "?function?", assertion);
  panic("Assertion");
}

}

[[noreturn]] void reboot()
{ reboot_arch(); }

[[noreturn]] void boot_exit(int code)
{ exit(code); }

[[noreturn]] void panic(char const *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  vprintf(fmt, args);
  va_end(args);
  putchar('\n');
  _exit(-1);
}

// The boot loader never frees memory; these are reached only through the
// deleting destructors of static objects, which nothing deletes.
void operator delete(void *obj) noexcept
{
  Zv::cerr << "cxa pure delete operator called for object @"
           << Zv::hex << obj << Zv::dec << "\n";
}

void operator delete(void *obj, unsigned size) noexcept
{
  Zv::cerr << "cxa pure delete operator called for object @"
           << Zv::hex << obj << Zv::dec << " size " << size << "\n";
}
