/*
 * Compresses a byte stream and emits it as encoded text lines. Deflate writes into the 45-byte
 * _line, and flush_line() encodes that line whenever it is full, so the fill level lives in
 * avail_out alone. The order is init, open, any number of writes, close; _deflating guards the
 * later steps, and both close() and fail() end in end(), which clears it.
 */
#include "gzip_stream.h"

#include <string.h>

#include "format.h"
#include "panic.h"

constinit Gzip_stream gzip_stream;

namespace {

voidpf zalloc_hook(voidpf self, uInt count, uInt size)
{ return static_cast<Gzip_stream *>(self)->alloc(count, size); }

void zfree_hook(voidpf self, voidpf p) { static_cast<Gzip_stream *>(self)->free(p); }

// A 6-bit value as a character of the encoding; 0 is the grave accent.
char uu(unsigned v) { return v ? char(v + 32) : '`'; }

}

void Gzip_stream::init(void *heap, size_t heap_size, Output *out)
{
  _output = out;
  _heap_base = static_cast<char *>(heap);
  _heap_size = _heap_left = heap_size;
  _heap_next = _heap_base;
  memset(heap, 0, heap_size);
  memset(_slots, 0, sizeof(_slots));
}

void *Gzip_stream::alloc(unsigned count, unsigned size)
{
  size_t const n = size_t(count) * size;
  if (n > _heap_left)
    panic("gzip: no memory available (need %08x bytes, have %08x bytes\n", unsigned(n),
          unsigned(_heap_left));
  unsigned i = 0;
  // A slot records a live block so that free() can check the pointer. Freeing gives back the slot
  // but not the bytes; those return when open() rewinds the heap. The slots are not cleared there,
  // so the previous stream must have been ended first.
  while (i < Slots && _slots[i])
    ++i;
  if (i == Slots)
    panic("gzip: no malloc ptr available\n");
  void *p = _heap_next;
  _heap_left -= n;
  _heap_next += n;
  _slots[i] = p;
  memset(p, 0, n);
  return p;
}

void Gzip_stream::free(void *p)
{
  for (void *&s : _slots)
    if (s == p)
      {
        s = nullptr;
        return;
      }
  panic("gzip: malloc ptr %p not found\n", p);
}

void Gzip_stream::out(char const *s) { _output(s, strlen(s)); }

void Gzip_stream::flush_line()
{
  // After open() avail_out is 35, so n is 10. An empty line is skipped because a line of length 0
  // marks the end of the data.
  unsigned const n = Line - _strm.avail_out;
  if (!n)
    return;
  memcpy(_stage, _line, n);
  // The loop reads three bytes at a time; with n = 10 it reads up to byte 11, and the padding must
  // be zero rather than left from an earlier line.
  memset(_stage + n, 0, sizeof(_stage) - n);

  char text[1 + 60 + 2];
  unsigned k = 0;
  text[k++] = char(n + 32);
  for (unsigned i = 0; i < n; i += 3)
    {
      // Three bytes become four 6-bit values: 1f 8b 08 gives 7, 56, 44 and 8, written as 'XL( in
      // the text.
      unsigned const b0 = _stage[i], b1 = _stage[i + 1], b2 = _stage[i + 2];
      text[k++] = uu(b0 >> 2);
      text[k++] = uu(((b0 << 4) & 0x30) | (b1 >> 4));
      text[k++] = uu(((b1 << 2) & 0x3c) | (b2 >> 6));
      text[k++] = uu(b2 & 0x3f);
    }
  text[k++] = '\r';
  text[k++] = '\n';
  _output(text, k);

  _strm.next_out = _line;
  _strm.avail_out = Line;
}

int Gzip_stream::open(char const *name)
{
  _heap_next = _heap_base;
  _heap_left = _heap_size;
  _failed = false;

  out("\r\nbegin 644 ");
  out(name);
  out("\r\n");

  static unsigned char const header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
  memcpy(_line, header, sizeof(header));

  _strm = z_stream{};
  _strm.zalloc = zalloc_hook;
  _strm.zfree = zfree_hook;
  _strm.opaque = this;
  // Negative window bits select raw deflate without a wrapper, which is why the header above and
  // the trailer in close() are made by hand. Larger window or memory levels need more heap than
  // the roughly 96 KB these take.
  int const r = deflateInit2(&_strm, 9, Z_DEFLATED, -14, 6, Z_DEFAULT_STRATEGY);
  // Set before r is checked, because fail() flushes by avail_out: still at 0, it would emit 45
  // bytes instead of the 10 of the header.
  _strm.next_out = _line + sizeof(header);
  _strm.avail_out = Line - sizeof(header);
  if (r != Z_OK)
    return fail("deflateInit()", r);
  _deflating = true;
  _crc = crc32(0, nullptr, 0);
  return 0;
}

// The file ends here, so that its text stays well-formed, and the error
// goes to the console behind its end line, out of the encoded text.
int Gzip_stream::fail(char const *what, int code)
{
  if (!_failed)
    {
      flush_line();
      out("`\r\nend\r\n");
      char msg[80];
      int n = Format::format_buffer(msg, sizeof(msg), "Error \"%s\" in %s\r\n", zError(code), what);
      _output(msg, size_t(n) < sizeof(msg) ? size_t(n) : sizeof(msg) - 1);
    }
  end();
  _failed = true;
  return -1;
}

int Gzip_stream::write(char const *data, size_t len)
{
  if (!_deflating)
    return -1;
  _strm.next_in = reinterpret_cast<Bytef const *>(data);
  _strm.avail_in = uInt(len);
  // Deflate may keep input back and produce nothing yet, so the loop ends on consumed input, not
  // on output. With room made before the call, it can always progress.
  while (_strm.avail_in)
    {
      if (!_strm.avail_out)
        flush_line();
      int const r = deflate(&_strm, Z_NO_FLUSH);
      if (r != Z_OK)
        return fail("deflate()", r);
    }
  _crc = crc32(_crc, reinterpret_cast<Bytef const *>(data), uInt(len));
  return 0;
}

int Gzip_stream::close()
{
  if (!_deflating)
    return -1;
  for (;;)
    {
      if (!_strm.avail_out)
        flush_line();
      // Z_OK here means that the line filled up before all pending data was out, so the loop
      // flushes and asks again.
      int const r = deflate(&_strm, Z_FINISH);
      if (r == Z_STREAM_END)
        break;
      if (r != Z_OK)
        return fail("deflate() (flush)", r);
    }
  if (!_strm.avail_out)
    flush_line();

  Unsigned32 const words[2] = {Unsigned32(_crc), Unsigned32(_strm.total_in)};
  unsigned char trailer[8];
  // Low byte first, whatever the CPU's byte order: a length of 0x1234 is stored as 34 12 00 00.
  for (unsigned i = 0; i < 8; ++i)
    trailer[i] = Unsigned8(words[i / 4] >> (8 * (i % 4)));
  // The trailer may straddle two lines: with 3 bytes free, 3 go here and the other 5 start the
  // next line.
  unsigned const first = _strm.avail_out > 7 ? 8 : _strm.avail_out;
  memcpy(_strm.next_out, trailer, first);
  _strm.next_out += first;
  _strm.avail_out -= first;
  if (first < 8)
    {
      flush_line();
      memcpy(_strm.next_out, trailer + first, 8 - first);
      _strm.next_out += 8 - first;
      _strm.avail_out -= 8 - first;
    }

  flush_line();
  out("`\r\nend\r\n");
  end();
  return 0;
}

void Gzip_stream::end()
{
  if (_deflating)
    deflateEnd(&_strm);
  _deflating = false;
}

void gzip_init(void *heap, size_t heap_size, Gzip_stream::Output *out)
{ gzip_stream.init(heap, heap_size, out); }
int gzip_open(char const *name) { return gzip_stream.open(name); }
int gzip_write(char const *data, size_t len) { return gzip_stream.write(data, len); }
int gzip_close() { return gzip_stream.close(); }
void gzip_end() { gzip_stream.end(); }
