/*
 * Appends formatted pieces to a caller's buffer, each new piece overwriting the terminator that
 * the one before left.
 */
#include "string_buffer.h"

#include <stdarg.h>

#include "format.h"

bool String_buffer::printf(char const *fmt, ...)
{
  if (_remaining <= 0)
    return false;

  va_list args;
  va_start(args, fmt);
  int n = Format::vformat_buffer(_pos, _remaining, fmt, args);
  va_end(args);

  // n leaves out the terminator, so 4 characters into 4 bytes already count as cut.
  if (n < _remaining)
    {
      _pos += n;
      _remaining -= n;
      return true;
    }
  _pos += _remaining;
  _remaining = 0;
  return false;
}
