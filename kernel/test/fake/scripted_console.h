// Unit tests: a console that hands out scripted keys and records what is
// written to it.
#pragma once

#include <deque>
#include <functional>
#include <stdexcept>
#include <string>

#include "console.h"
#include "kernel_console.h"

struct Scripted_console : Console
{
  explicit Scripted_console(Mword attributes = In | Out) : Console(0), attr(attributes) {}

  int getchar(bool) override
  {
    if (keys.empty())
      return -1;
    int c = keys.front();
    keys.pop_front();
    return c;
  }
  int char_avail() const override { return !keys.empty(); }
  int write(char const *s, size_t n) override
  {
    echo.append(s, n);
    if (on_write)
      on_write(std::string(s, n));
    return n;
  }
  Mword get_attributes() const override { return attr; }

  Mword attr;
  std::deque<int> keys;
  std::string echo;
  // A terminal that answers what it is sent.
  std::function<void(std::string const &)> on_write;
};

// One scripted console behind the kernel console, registered on first use;
// tests that read keys or output through the kernel console enable it alone.
inline Scripted_console &kernel_terminal()
{
  static Scripted_console t;
  static bool registered = [] {
    if (!Kernel_console::constructed())
      Kernel_console::init();
    return Kernel_console::console()->register_console(&t, 7);
  }();
  if (!registered)
    throw std::runtime_error("no room for the test's console");
  return t;
}
