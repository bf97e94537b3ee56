#include "basic_ostream.h"

namespace Zv {

namespace {
char const digits[] = "0123456789abcdef";

// Digits of v in base b, right-aligned at end; returns the first digit.
char *make_digits(unsigned long long v, unsigned b, char *end)
{
  char *p = end;
  do
    *--p = digits[v % b];
  while (v /= b);
  return p;
}
}

void IOBackend::write(IOModifier m)
{
  if (m.mod == dec.mod)
    int_mode = 10;
  else if (m.mod == hex.mod)
    int_mode = 16;
}

void IOBackend::write(long long value, int)
{
  char buf[21];
  char *end = buf + sizeof(buf);
  // The magnitude as an unsigned number, so the most negative value works.
  unsigned long long mag = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                     : static_cast<unsigned long long>(value);
  char *p = make_digits(mag, int_mode, end);
  if (value < 0)
    *--p = '-';
  write(p, end - p);
}

void IOBackend::write(unsigned long long value, int)
{
  char buf[20];
  char *end = buf + sizeof(buf);
  char *p = make_digits(value, int_mode, end);
  write(p, end - p);
}

void IOBackend::write(unsigned long long value, unsigned char base,
                      unsigned char len, char pad)
{
  enum { Max = 30 };
  char buf[Max];
  int n = 0;
  // Lowest digit first; only the 30 lowest-order digits can appear.
  for (;;)
    {
      buf[Max - 1 - n++] = digits[value % base];
      if (value < base || n == Max)
        break;
      value /= base;
    }
  if (len > Max)
    len = Max;

  char *first = buf + Max - n;
  if (len == 0 || n == len)
    write(first, n);
  else if (n > len)
    write(buf + Max - len, len);
  else
    {
      while (n < len)
        buf[Max - 1 - n++] = pad;
      write(buf + Max - len, len);
    }
}

}
