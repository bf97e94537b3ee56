// A console: something that writes text, reads characters and says what
// it is. Every kernel text goes through consoles.
#pragma once

#include "types.h"

class Console
{
public:
  // State word.
  enum : Mword
  {
    Inenabled  = 0x1,
    Outenabled = 0x2,
    Failed     = 0x200,           // device set-up failed; never registered
  };

  // Attribute word: what the console can do (bits 0-1) and its kind.
  enum : Mword
  {
    Out    = 0x1,
    In     = 0x2,
    Direct = 0x4,
    Uart   = 0x8,
    Ux     = 0x10,
    Push   = 0x20,
    Gzip   = 0x40,
    Buffer = 0x80,
    Kdb    = 0x100,
  };

  explicit constexpr Console(Mword state = 0) : _state(state) {}

  virtual void state(Mword new_state);
  // Answers the number of bytes written, negative on an error.
  virtual int write(char const *text, size_t len);
  // A character, or -1 when none.
  virtual int getchar(bool blocking = true);
  // 1 a character waits, 0 none, -1 cannot tell.
  virtual int char_avail() const;
  virtual Mword get_attributes() const;
  virtual ~Console() = default;

  Mword state() const { return _state; }
  bool failed() const { return _state & Failed; }

  // Texts for console listings.
  static char const *str_mode(Mword attributes);
  static char const *str_state(Mword state);
  // The kind name of an attribute bit number.
  static char const *str_attr(unsigned bit);

protected:
  Mword _state;
};
