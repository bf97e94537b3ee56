// The line that the kernel console shows last, and whose text it is: the
// kernel's own or the virtual log's (the user programs'). Text of one of
// them never goes on in a line of the other: the kernel's text starts a
// line of its own, and an unfinished line of the log is written again
// whole when the log goes on with it. Guarded by the output lock.
#pragma once

#include <stddef.h>

#include "types.h"

class Console_line
{
public:
  enum Source { Kernel, Log };
  // A longer unfinished line of the log is not written again.
  enum : unsigned { Max_repeat = 256 };

  constexpr Console_line() = default;

  // Before text of src (starting with first) goes to the console: what
  // the console gets first, through put(text, len).
  template<typename Put>
  void begin(Source src, char first, Put put);
  // After text of src went to the console.
  void written(Source src, char const *text, size_t len);
  // A new console: at the start of a line.
  void reset() { *this = Console_line(); }

private:
  enum Owner : Unsigned8 { None, Kernel_line, Log_line };

  Owner _owner = None;
  bool _log_cut = false;               // the log's line was cut by the kernel's
  unsigned _log_len = 0;               // Max_repeat + 1: too long to repeat
  char _log[Max_repeat] = {};
};

template<typename Put>
void Console_line::begin(Source src, char first, Put put)
{
  if (src == Kernel)
    {
      if (_owner != Log_line)
        return;
      if (first != '\n')
        put("\n", 1);
      _owner = None;
      _log_cut = true;
      return;
    }
  if (_owner == Kernel_line && first != '\n')
    put("\n", 1);
  if (_log_cut && _log_len && _log_len <= Max_repeat)
    put(_log, _log_len);
  _log_cut = false;
}

inline void Console_line::written(Source src, char const *text, size_t len)
{
  if (!len)
    return;
  size_t start = len;
  while (start && text[start - 1] != '\n')
    --start;
  bool const ends_line = start == len;
  if (src == Kernel)
    {
      _owner = ends_line ? None : Kernel_line;
      return;
    }
  _owner = ends_line ? None : Log_line;
  if (start)
    _log_len = 0;
  size_t const rest = len - start;
  if (_log_len + rest > Max_repeat)
    _log_len = Max_repeat + 1;
  else
    {
      __builtin_memcpy(_log + _log_len, text + start, rest);
      _log_len += unsigned(rest);
    }
}
