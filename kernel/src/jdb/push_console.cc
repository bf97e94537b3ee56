/*
 * Keys pass from push to getchar through a ring whose byte-wide indices wrap by themselves, so
 * equal indices can only mean empty.
 */
#include "push_console.h"

#include "jdb.h"

static_assert(Push_console::Size == 256, "the indices wrap as bytes");

void Push_console::push(char c)
{
  if (Unsigned8(_head + 1) == _tail)
    return;
  _ring[_head++] = c;
}

int Push_console::getchar(bool)
{
  if (_head == _tail)
    return -1;
  char c = _ring[_tail++];
  return c == '_' ? '\r' : static_cast<unsigned char>(c);
}

Push_console *Jdb::push_console()
{
  static constinit Push_console cons;
  return &cons;
}
