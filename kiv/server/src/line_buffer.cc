/*
 * Collects text in a fixed buffer and writes it to file descriptor 1, line by line where line
 * breaks come. printf and append put bytes behind the used part and let commit account for them.
 */
#include "line_buffer.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace Kiv {

void Line_buffer::flush()
{
  if (_used)
    write(1, _buf, _used);
  _used = 0;
}

void Line_buffer::commit(size_t n)
{
  _used += n;
  char const *nl = static_cast<char const *>(memchr(_buf, '\n', _used));
  if (!nl)
    return;
  size_t const line = size_t(nl - _buf) + 1;
  write(1, _buf, line);
  memmove(_buf, _buf + line, _used - line);
  _used -= line;
}

void Line_buffer::printf(char const *fmt, ...)
{
  if (_used + strlen(fmt) + 50 >= Size)
    flush();
  va_list a;
  va_start(a, fmt);
  int n = vsnprintf(_buf + _used, Size - _used, fmt, a);
  va_end(a);
  if (n < 0)
    return;
  // What did not fit was cut.
  size_t const room = Size - _used - 1;
  commit(size_t(n) < room ? size_t(n) : room);
}

void Line_buffer::append(char const *bytes, size_t n)
{
  // flush leaves _used at 0 and a piece is at most Size - 1 bytes, so each round moves on: 3000
  // bytes without a line break go as 1023, 1023 and 954.
  while (n)
    {
      if (_used + n >= Size)
        flush();
      size_t const k = n < Size - 1 - _used ? n : Size - 1 - _used;
      memcpy(_buf + _used, bytes, k);
      commit(k);
      bytes += k;
      n -= k;
    }
}

}
