/*
 * Text and pointer output for a stream that may have no back end; every operator returns the
 * stream, so chaining works even when output is dropped.
 */
#include "basic_ostream.h"

#include <string.h>

namespace Zv {

constinit BasicOStream cout;
constinit BasicOStream cerr;
constinit IOModifier const hex{16};
constinit IOModifier const dec{10};

BasicOStream &BasicOStream::operator << (char const *text)
{
  if (iob)
    {
      if (text)
        iob->write(text, strlen(text));
      else
        iob->write("(NULL)", 6);
    }
  return *this;
}

BasicOStream &BasicOStream::operator << (void const *p)
{
  if (iob)
    {
      // Writing hex changes the back end's own base, so the old one is put back.
      int saved = iob->int_mode;
      iob->write(hex);
      iob->write(static_cast<unsigned long long>(reinterpret_cast<unsigned long>(p)), 0);
      iob->int_mode = saved;
    }
  return *this;
}

}
