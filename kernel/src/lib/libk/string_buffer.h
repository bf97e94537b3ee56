// Formatting into a caller's text buffer, piece after piece.
#pragma once

class String_buffer
{
public:
  String_buffer(char *buf, int size) : _pos(buf), _remaining(size) {}

  // Appends the formatted text, cut to fit and terminated. False when it
  // did not fit (the buffer is then used up) or nothing was left.
  bool printf(char const *fmt, ...) __attribute__((format(printf, 2, 3)));

  char *pos() const { return _pos; }
  int remaining() const { return _remaining; }

private:
  char *_pos;
  int _remaining;
};
