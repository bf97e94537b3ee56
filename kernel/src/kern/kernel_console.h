// The kernel console: the one multiplexer that every kernel text goes to,
// and the output back end of the kernel's C library on top of it.
#pragma once

#include <stdarg.h>

#include "kassert.h"
#include "mux_console.h"
#include "output_lock.h"

class Kernel_console : public Mux_console
{
public:
  // Start-up: builds the console (state 3, no consoles) and gives it to the
  // C library's output back end. Runs once.
  static void init();

  static Kernel_console *console()
  {
    assert(_constructed);
    return reinterpret_cast<Kernel_console *>(_storage);
  }
  // For the paths that must not fail when the console is not there yet.
  static bool constructed() { return _constructed; }

  // Blocking: retries the multiplexer until a character arrives.
  int getchar(bool blocking = true) override;

private:
  constexpr Kernel_console() = default;

  static bool _constructed;
  alignas(Mux_console) static char _storage[sizeof(Mux_console)];
};

// The output back end of the kernel's C library and the locked output that
// <stdio.h>'s routines are made of.
namespace Libc_backend {

void set_console(Console *c);
Console *console();

// Writes through the console, every line feed as "\r\n". 1 when written
// (also when there is no console), 0 when the console failed.
int write(char const *text, size_t len);
// The same through another console.
int write_to(Console *c, char const *text, size_t len);

// One output call: the output lock held for all of it.
int locked_write(char const *text, size_t len);
// The same for the virtual log's text: it never shares a line with the
// kernel's (Console_line).
int log_write(char const *text, size_t len);
// Answers the number of characters formatted, -1 on a console error.
int locked_vprintf(char const *fmt, va_list args) __attribute__((format(printf, 1, 0)));
int locked_printf(char const *fmt, ...) __attribute__((format(printf, 1, 2)));

}

// The kernel C library's additions to <stdio.h>: a string without line end,
// and n bytes.
int putstr(char const *s);
int putnstr(char const *s, size_t len);
