// A gzip file (RFC 1952) written as uuencoded text: a begin line, lines of
// 45 bytes, a line of length 0 and an end line, so that a console log can
// be cut out and decoded on a host. Compression is zlib's deflate, fed
// from a private heap that is reset at every open: nothing is allocated
// from the kernel while a report runs.
//
// A deflate error ends the file at once, is reported after its end line,
// and makes every later write and the close fail.
#pragma once

#define ZLIB_CONST
#include <zlib.h>

#include "types.h"

class Gzip_stream
{
public:
  typedef void Output(char const *text, size_t len);

  enum : unsigned { Line = 45, Slots = 16 };

  void init(void *heap, size_t heap_size, Output *out);
  // 0, or -1 when deflate cannot be initialised.
  int open(char const *name);
  // 0, or -1 on a deflate error.
  int write(char const *data, size_t len);
  int close();
  // Ends the deflate state when one is open.
  void end();
  // The last stream failed.
  bool failed() const { return _failed; }

  // The library's allocation hooks.
  void *alloc(unsigned count, unsigned size);
  void free(void *p);

  // For tests that make the library fail.
  z_stream *zstream() { return &_strm; }

private:
  void out(char const *s);
  void flush_line();
  int fail(char const *what, int code);

  Output *_output = nullptr;
  unsigned char _line[Line] = {};
  unsigned char _stage[48] = {};
  z_stream _strm = {};
  bool _deflating = false;
  bool _failed = false;
  char *_heap_base = nullptr;
  size_t _heap_size = 0, _heap_left = 0;
  char *_heap_next = nullptr;
  void *_slots[Slots] = {};
  uLong _crc = 0;
};

extern Gzip_stream gzip_stream;

void gzip_init(void *heap, size_t heap_size, Gzip_stream::Output *out);
int gzip_open(char const *name);
int gzip_write(char const *data, size_t len);
int gzip_close();
void gzip_end();
