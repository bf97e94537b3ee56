/*
 * Turns a printf-style format and its argument list into pieces of text that go to a caller's sink
 * as they are made, without an intermediate copy of the whole result. The parser walks the format
 * once, collects flags, width, precision and length for a conversion, fetches the argument with
 * the matching type and hands it to a number or padding helper. Those helpers write through one
 * small output object, which also adds up the length. The buffer variants are the same parser with
 * a sink that drops what does not fit, so their answer is still the full length.
 */
#include "format.h"

#include <stdint.h>
#include <string.h>

namespace {

enum Flag : unsigned { Left = 1, Zero = 2, Plus = 4, Space = 8, Alt = 16 };
enum Length { Len_int, Len_char, Len_short, Len_long, Len_llong, Len_size, Len_ptrdiff, Len_intmax };

static_assert(sizeof(ptrdiff_t) == sizeof(size_t), "%zd reads a ptrdiff_t");

// The output of one vformat call. The count grows by what is handed to the sink, whatever the sink
// then does with it, which is how a cut buffer still yields the full length.
struct Out
{
  Format::Sink sink;
  void *ctx;
  int count;

  // Empty pieces stop here, so the sink is not called with a length of 0 and callers need not
  // check for one.
  void put(char const *s, size_t n)
  {
    if (!n)
      return;
    sink(ctx, s, n);
    count += n;
  }

  // A count of zero or less writes nothing, so callers pass width minus length without comparing
  // first. Long runs go out in pieces of at most 16: 39 blanks become 16, 16 and 7.
  void repeat(char c, int n)
  {
    char run[16];
    for (char &r : run)
      r = c;
    while (n > 0)
      {
        int k = n < 16 ? n : 16;
        put(run, k);
        n -= k;
      }
  }
};

// The digits of v, written backwards so that they end at end.
char *digits(char *end, unsigned long long v, unsigned base, bool upper)
{
  char const *d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char *p = end;
  // The value 0 yields no digits in each of the three branches. put_number supplies the 0 through
  // its minimum digit count.
  if (base != 10)
    {
      // Shifts: no 64-bit division for hex and octal.
      unsigned shift = base == 16 ? 4 : 3;
      for (; v; v >>= shift)
        *--p = d[v & (base - 1)];
    }
  else if (v <= 0xffffffffUL)
    {
      // 32-bit division is cheap, a 64-bit one is a library call.
      for (unsigned long w = v; w; w /= 10)
        *--p = d[w % 10];
    }
  else
    for (; v; v /= 10)
      *--p = d[v % 10];
  return p;
}

// Works out the lengths of prefix, zeros and digits before writing anything, because left padding
// must come first. The sign arrives separately from the magnitude.
void put_number(Out &o, unsigned long long mag, bool neg, char conv, unsigned flags,
                int width, int prec)
{
  unsigned base = 10;
  if (conv == 'o')
    base = 8;
  else if (conv == 'x' || conv == 'X' || conv == 'p')
    base = 16;

  // The longest case is a 64-bit value in octal, 22 digits. Zeros from precision or width are not
  // stored here, so they cannot outgrow the buffer.
  char buf[24];
  char *end = buf + sizeof(buf);
  char *p = digits(end, mag, base, conv == 'X');
  int nd = end - p;

  // Without a precision at least one digit is due, so 0 has nd = 0 and gets one zero. With
  // precision 0 it gets none and prints as nothing.
  int zeros = (prec < 0 ? 1 : prec) - nd;
  if (zeros < 0)
    zeros = 0;
  // '#' with octal: the first digit is a 0.
  if (conv == 'o' && (flags & Alt) && !zeros && (!nd || *p != '0'))
    zeros = 1;

  char const *prefix = "";
  if (conv == 'd' || conv == 'i')
    prefix = neg ? "-" : (flags & Plus) ? "+" : (flags & Space) ? " " : "";
  else if (conv == 'p' || ((flags & Alt) && mag && base == 16))
    prefix = conv == 'X' ? "0X" : "0x";
  int plen = strlen(prefix);

  int len = plen + zeros + nd;
  // Zero padding is added to the digits' zeros so that it lands behind the prefix. For %05d and
  // -42 the length is 1 + 0 + 2 = 3, zeros becomes 2 and the text is -0042. The length then equals
  // the width, which turns the blank padding below into a no-op.
  if ((flags & Zero) && !(flags & Left) && prec < 0 && width > len)
    {
      zeros += width - len;
      len = width;
    }

  if (!(flags & Left))
    o.repeat(' ', width - len);
  o.put(prefix, plen);
  o.repeat('0', zeros);
  o.put(p, nd);
  if (flags & Left)
    o.repeat(' ', width - len);
}

// The text is taken by length and needs no terminator, so %c can pass the address of a single
// character, even a zero one.
void put_padded(Out &o, char const *s, int n, unsigned flags, int width)
{
  if (!(flags & Left))
    o.repeat(' ', width - n);
  o.put(s, n);
  if (flags & Left)
    o.repeat(' ', width - n);
}

}

int Format::vformat(Sink sink, void *ctx, char const *fmt, va_list args)
{
  Out o{sink, ctx, 0};

  while (*fmt)
    {
      if (*fmt != '%')
        {
          // Plain text up to the next % goes out as one piece.
          char const *run = fmt;
          while (*fmt && *fmt != '%')
            ++fmt;
          o.put(run, fmt - run);
          continue;
        }

      // Kept so that an unknown conversion can be copied whole, with its flags, width and
      // precision.
      char const *start = fmt++;
      unsigned flags = 0;
      // Flags may come in any order and repeat. A 0 is a flag only before the width starts: %05d
      // sets Zero and width 5, while in %-40d the 0 belongs to the width.
      for (;; ++fmt)
        {
          if (*fmt == '-')
            flags |= Left;
          else if (*fmt == '0')
            flags |= Zero;
          else if (*fmt == '+')
            flags |= Plus;
          else if (*fmt == ' ')
            flags |= Space;
          else if (*fmt == '#')
            flags |= Alt;
          else
            break;
        }

      int width = 0;
      if (*fmt == '*')
        {
          ++fmt;
          width = va_arg(args, int);
          if (width < 0)
            {
              flags |= Left;
              width = -width;
            }
        }
      else
        for (; *fmt >= '0' && *fmt <= '9'; ++fmt)
          width = width * 10 + (*fmt - '0');

      // -1 stands for no precision, which differs from 0: a lone dot means 0.
      int prec = -1;
      if (*fmt == '.')
        {
          ++fmt;
          prec = 0;
          if (*fmt == '*')
            {
              ++fmt;
              prec = va_arg(args, int);
              if (prec < 0)
                prec = -1;
            }
          else
            for (; *fmt >= '0' && *fmt <= '9'; ++fmt)
              prec = prec * 10 + (*fmt - '0');
        }

      Length len = Len_int;
      switch (*fmt)
        {
        case 'h':
          ++fmt;
          len = Len_short;
          if (*fmt == 'h')
            {
              ++fmt;
              len = Len_char;
            }
          break;
        case 'l':
          ++fmt;
          len = Len_long;
          if (*fmt == 'l')
            {
              ++fmt;
              len = Len_llong;
            }
          break;
        case 'z': ++fmt; len = Len_size; break;
        case 't': ++fmt; len = Len_ptrdiff; break;
        case 'j': ++fmt; len = Len_intmax; break;
        default: break;
        }

      // At the end of the format the terminator is not stepped over, so the outer loop still sees
      // it and stops.
      char conv = *fmt;
      if (conv)
        ++fmt;
      switch (conv)
        {
        case 'd':
        case 'i':
          {
            long long v;
            switch (len)
              {
              // Arguments narrower than int arrive promoted to int. The cast brings back the short
              // type, so 255 under %hhd prints -1.
              case Len_char: v = static_cast<signed char>(va_arg(args, int)); break;
              case Len_short: v = static_cast<short>(va_arg(args, int)); break;
              case Len_long: v = va_arg(args, long); break;
              case Len_llong: v = va_arg(args, long long); break;
              case Len_size:
              case Len_ptrdiff: v = va_arg(args, ptrdiff_t); break;
              case Len_intmax: v = va_arg(args, intmax_t); break;
              default: v = va_arg(args, int); break;
              }
            // Negated as unsigned, since the most negative value has no positive counterpart in
            // long long: its conversion gives 2^63, and 0 - 2^63 is again 2^63.
            unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : v;
            put_number(o, mag, v < 0, conv, flags, width, prec);
            break;
          }
        case 'u':
        case 'x':
        case 'X':
        case 'o':
          {
            unsigned long long v;
            switch (len)
              {
              case Len_char: v = static_cast<unsigned char>(va_arg(args, unsigned)); break;
              case Len_short: v = static_cast<unsigned short>(va_arg(args, unsigned)); break;
              case Len_long: v = va_arg(args, unsigned long); break;
              case Len_llong: v = va_arg(args, unsigned long long); break;
              case Len_size: v = va_arg(args, size_t); break;
              case Len_ptrdiff: v = static_cast<size_t>(va_arg(args, ptrdiff_t)); break;
              case Len_intmax: v = va_arg(args, uintmax_t); break;
              default: v = va_arg(args, unsigned); break;
              }
            put_number(o, v, false, conv, flags, width, prec);
            break;
          }
        case 'p':
          put_number(o, reinterpret_cast<uintptr_t>(va_arg(args, void *)), false, 'p',
                     flags, width, prec);
          break;
        case 'c':
          {
            char c = static_cast<char>(va_arg(args, int));
            put_padded(o, &c, 1, flags, width);
            break;
          }
        case 's':
          {
            char const *s = va_arg(args, char const *);
            if (!s)
              s = "(null)";
            int n = 0;
            while (s[n] && (prec < 0 || n < prec))
              ++n;
            put_padded(o, s, n, flags, width);
            break;
          }
        case '%':
          o.put("%", 1);
          break;
        default:
          // Unknown or cut off: the text stays as it is.
          o.put(start, fmt - start);
          break;
        }
    }
  return o.count;
}

namespace {

struct Buffer
{
  char *pos;
  size_t room;            // characters that still fit before the terminator
};

// Copies what still fits and silently drops the rest. Once room is 0, later pieces copy nothing
// and pos stays where the terminator goes.
void to_buffer(void *ctx, char const *s, size_t n)
{
  Buffer *b = static_cast<Buffer *>(ctx);
  size_t k = n < b->room ? n : b->room;
  memcpy(b->pos, s, k);
  b->pos += k;
  b->room -= k;
}

}

int Format::vformat_buffer(char *buf, size_t size, char const *fmt, va_list args)
{
  // One byte is held back for the terminator. Size 0 is handled apart because size - 1 would wrap
  // to a huge room.
  Buffer b{buf, size ? size - 1 : 0};
  int n = vformat(to_buffer, &b, fmt, args);
  if (size)
    *b.pos = 0;
  return n;
}

int Format::format_buffer(char *buf, size_t size, char const *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  int n = vformat_buffer(buf, size, fmt, args);
  va_end(args);
  return n;
}
