// What the C library (newlib) and the installed libraries need beneath
// them: system-call stubs, a small heap for stdio, the stack guard.

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "init_table.h"
#include "support.h"

extern char _heap_start[], _heap_end[];

extern "C" {

int _write(int fd, char const *buf, int count) { return write(fd, buf, count); }
int _read(int, char *, int) { return 0; }
int _close(int) { return -1; }
int _lseek(int, int, int) { return 0; }
int _isatty(int) { return 1; }
int _getpid() { return 1; }
int _kill(int, int) { errno = EINVAL; return -1; }

int _fstat(int, struct stat *st)
{
  st->st_mode = S_IFCHR;
  return 0;
}

void *_sbrk(ptrdiff_t incr)
{
  static char *brk = _heap_start;
  if (incr > _heap_end - brk)
    {
      errno = ENOMEM;
      return reinterpret_cast<void *>(-1);
    }
  char *old = brk;
  brk += incr;
  return old;
}

// Static destructors are never run: the boot loader does not return.
void *__dso_handle;
int __cxa_atexit(void (*)(void *), void *, void *) { return 0; }
void __cxa_pure_virtual() { panic("pure virtual function called"); }

// zlib and libfdt are built with the stack protector.
unsigned long __stack_chk_guard = 0x7a76b007;
[[noreturn]] void __stack_chk_fail() { panic("stack smashing detected"); }

}

// Console output is never buffered, so that it keeps its order with the
// output streams, which write directly.
static void stdio_init()
{ setvbuf(stdout, nullptr, _IONBF, 0); }
BOOTSTRAP_INIT(0, stdio_init);
