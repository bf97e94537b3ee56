// The merged output of the log objects: text is collected and written to
// standard output one whole line at a time.
#pragma once

#include <stddef.h>

namespace Kiv {

class Line_buffer
{
public:
  enum : size_t { Size = 1024 };

  void printf(char const *fmt, ...) __attribute__((format(printf, 2, 3)));
  void append(char const *bytes, size_t n);
  // Adds n bytes written behind the used part and writes out the text up
  // to and including the first line break.
  void commit(size_t n);
  void flush();

  size_t used() const { return _used; }

private:
  char _buf[Size];
  size_t _used = 0;
};

}
