// The output stream shared by the boot loader, the root pager and the root
// task. A stream without back end drops everything.
#pragma once

#include "io_backend.h"

namespace Zv {

// A number in a fixed base and width: cut on the left or padded.
struct Formatted_number
{
  unsigned long long value;
  unsigned char base;
  unsigned char len;
  char pad;
};

inline Formatted_number
formatted(unsigned long long value, unsigned char base, unsigned char len, char pad = ' ')
{ return Formatted_number{value, base, len, pad}; }

class BasicOStream
{
public:
  constexpr explicit BasicOStream(IOBackend *b = nullptr) : iob(b) {}

  BasicOStream &operator << (char const *text);
  BasicOStream &operator << (IOModifier m)
  { if (iob) iob->write(m); return *this; }

  BasicOStream &operator << (long long v)
  { if (iob) iob->write(v, 0); return *this; }
  BasicOStream &operator << (long v) { return *this << static_cast<long long>(v); }
  BasicOStream &operator << (int v) { return *this << static_cast<long long>(v); }

  BasicOStream &operator << (unsigned long long v)
  { if (iob) iob->write(v, 0); return *this; }
  BasicOStream &operator << (unsigned long v) { return *this << static_cast<unsigned long long>(v); }
  BasicOStream &operator << (unsigned v) { return *this << static_cast<unsigned long long>(v); }

  BasicOStream &operator << (void const *p);
  BasicOStream &operator << (Formatted_number const &f)
  { if (iob) iob->write(f.value, f.base, f.len, f.pad); return *this; }

  IOBackend *iob;
};

extern BasicOStream cout;
extern BasicOStream cerr;
extern IOModifier const hex;
extern IOModifier const dec;

}
