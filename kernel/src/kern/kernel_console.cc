/*
 * Builds the console object in static storage and turns kernel text into console writes. Both
 * write and log_write go through write_as, which gives the shared Console_line a callback to write
 * with before the text, sends the text through write_to and then records it. write_to expands line
 * feeds, and write_run finishes partial writes. The locked calls and log_write take the output
 * lock themselves; write takes none, so that they can call it while holding the lock.
 */
#include "kernel_console.h"

#include <new>

#include "console_line.h"
#include "format.h"
#include "proc.h"

constinit bool Kernel_console::_constructed = false;
alignas(Mux_console) char Kernel_console::_storage[sizeof(Mux_console)];

// The storage is sized for the base class, so Kernel_console must not add data members.
static_assert(sizeof(Kernel_console) == sizeof(Mux_console));

void Kernel_console::init()
{
  assert(!_constructed);
  new (_storage) Kernel_console();
  // Must be set before the next line, because console() asserts it.
  _constructed = true;
  Libc_backend::set_console(console());
}

int Kernel_console::getchar(bool blocking)
{
  if (!blocking)
    return Mux_console::getchar(false);

  for (;;)
    {
      int c = Mux_console::getchar(false);
      if (c != -1)
        return c;
      Proc::pause();
    }
}

namespace {

constinit Console *backend_console = nullptr;
constinit Console_line line;

// A run without line feeds: repeated until the console took all of it.
bool write_run(Console *c, char const *s, size_t len)
{
  while (len)
    {
      int r = c->write(s, len);
      if (r < 0)
        return false;
      // A count above len is cut to len, so the subtraction cannot wrap. A result of 0 repeats the
      // same write, without a limit.
      size_t done = static_cast<size_t>(r) < len ? r : len;
      s += done;
      len -= done;
    }
  return true;
}

void format_sink(void *ok, char const *s, size_t len)
{
  if (!Libc_backend::write(s, len))
    *static_cast<bool *>(ok) = false;
}

}

void Libc_backend::set_console(Console *c)
{
  backend_console = c;
  line.reset();
}

Console *Libc_backend::console() { return backend_console; }

namespace {

int write_as(Console_line::Source src, char const *text, size_t len)
{
  // text[0] is read below, so empty text has to leave here.
  if (!len)
    return 1;
  int ok = 1;
  line.begin(src, text[0], [&ok](char const *t, size_t n) {
    if (!Libc_backend::write_to(backend_console, t, n))
      ok = 0;
  });
  if (!Libc_backend::write_to(backend_console, text, len))
    ok = 0;
  line.written(src, text, len);
  return ok;
}

}

int Libc_backend::write(char const *text, size_t len)
{ return write_as(Console_line::Kernel, text, len); }

int Libc_backend::log_write(char const *text, size_t len)
{
  Output_lock::Guard g;
  return write_as(Console_line::Log, text, len);
}

int Libc_backend::write_to(Console *c, char const *text, size_t len)
{
  if (!c)
    return 1;

  while (len)
    {
      size_t run = 0;
      // "a\nb" goes out as "a", "\r\n", "b".
      while (run < len && text[run] != '\n')
        ++run;
      if (!write_run(c, text, run))
        return 0;
      text += run;
      len -= run;
      if (!len)
        break;
      if (!write_run(c, "\r\n", 2))
        return 0;
      ++text;
      --len;
    }
  return 1;
}

int Libc_backend::locked_write(char const *text, size_t len)
{
  Output_lock::Guard g;
  return write(text, len);
}

int Libc_backend::locked_vprintf(char const *fmt, va_list args)
{
  Output_lock::Guard g;
  bool ok = true;
  // The sink only clears ok, so formatting runs to its end even after a console error.
  int n = Format::vformat(format_sink, &ok, fmt, args);
  return ok ? n : -1;
}

int Libc_backend::locked_printf(char const *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  int n = locked_vprintf(fmt, args);
  va_end(args);
  return n;
}
