// What the C library and the C++ run time need of the system: file
// descriptors 1 and 2 write to the kernel log, the heap grows through
// morecore, and every exit ends in task_exit.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "basic_ostream.h"
#include "fatal.h"
#include "log_write.h"
#include "morecore.h"
#include "own_env.h"

extern "C" {

void *__dso_handle = nullptr;

// The C library's exit runs the finalisation array; there is no other
// finalisation code.
void _fini() {}

int _write(int fd, char const *bytes, int count)
{
  if (fd != 1 && fd != 2)
    {
      errno = EBADF;
      return -1;
    }
  Kiv::log_write(Kiv::own_env->log, bytes, unsigned(count));
  return count;
}

int _read(int, char *, int) { errno = EBADF; return -1; }
int _close(int) { errno = EBADF; return -1; }
int _lseek(int, int, int) { errno = EBADF; return -1; }

int _fstat(int fd, struct stat *st)
{
  if (fd != 1 && fd != 2)
    {
      errno = EBADF;
      return -1;
    }
  memset(st, 0, sizeof(*st));
  st->st_mode = S_IFCHR;
  return 0;
}

// Standard output is line-buffered as on a terminal.
int _isatty(int fd) { return fd >= 0 && fd <= 2; }

int _getpid() { return 1; }
int _kill(int, int) { errno = EINVAL; return -1; }

void *_sbrk(ptrdiff_t n) { return Kiv::morecore(n); }

void _exit(int code) { Kiv::task_exit(code); }

// An abort runs no destructors.
void abort() { Kiv::task_exit(127); }

void __assert_func(char const *file, int line, char const *func, char const *expr)
{
  fprintf(stderr, "%s: %s: %d: %s: Assertion `%s' failed.\n", "kiv", file, line,
          func ? func : "", expr);
  abort();
}

// No source of randomness: nothing in the root task asks for it.
int getentropy(void *, size_t) { errno = ENOSYS; return -1; }

void *mmap(void *, size_t, int, int, int, off_t)
{
  Zv::cerr << "mmap() called: unimplemented!\n";
  errno = EINVAL;
  return reinterpret_cast<void *>(-1);
}

int munmap(void *, size_t)
{
  Zv::cerr << "munmap() called: unimplemented!\n";
  errno = EINVAL;
  return -1;
}

void *mremap(void *, size_t, size_t, int, ...)
{
  Zv::cerr << "mremap() called: unimplemented!\n";
  errno = EINVAL;
  return reinterpret_cast<void *>(-1);
}

}
