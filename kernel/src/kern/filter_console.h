// Decodes the escape sequences of a terminal on another console into key
// codes above the byte range; everything else passes through.
#pragma once

#include "console.h"

class Filter_console : public Console
{
public:
  enum Key : int
  {
    Key_esc   = 257,              // ESC alone
    Key_del   = 430,
    Key_ins   = 432,
    Key_end   = 433,
    Key_down  = 434,
    Key_pgdn  = 435,
    Key_left  = 436,
    Key_right = 438,
    Key_home  = 439,
    Key_up    = 440,
    Key_pgup  = 441,
    Key_f1    = 448,
  };

  // esc_wait: delay units to wait for the character after an ESC.
  constexpr Filter_console(Console *inner, int esc_wait, Mword state = Inenabled | Outenabled)
  : Console(state), _o(inner), _esc_wait(esc_wait)
  {}

  int write(char const *text, size_t len) override;
  int getchar(bool blocking = true) override;
  int char_avail() const override;
  Mword get_attributes() const override;

private:
  enum Mode : unsigned char { Normal = 0, Replay = 1, Sequence = 2 };
  enum { Buf_size = 32, Max_args = 4, Nonblocking_passes = 100 };

  void add(int c)
  {
    if (_pos < Buf_size)
      _buf[_pos++] = c;
  }
  int take();

  Console *_o;
  int _esc_wait;
  Mode _mode = Normal;
  unsigned _pos = 0;                  // bytes buffered
  char _buf[Buf_size] = {};
  unsigned _arg = 0;
  Unsigned32 _args[Max_args] = {};
};
