// The argument parser of debugger commands. A command describes its
// arguments with a format of literal text and conversions:
//   %c %C          one character (%c echoes it)
//   %d %u %i %o %x %X %p   a number (h: 16 bits, ll: 64 bits, else 32)
//   %Ns %NS        a string into N bytes (%S completes after every key)
//   %<letter>      an input routine registered for the letter
// In short mode the characters come from the keyboard and literal text is
// shown; in long mode they come from the rest of the command line.

#include <string.h>

#include "jdb.h"

namespace {

enum : int { Leave = 0, Stay = 1, Flagged = 2, Fail = 3 };
enum : int { Esc = 27 };

inline bool is_end(int c) { return c == '\n' || c == '\r' || c == ' '; }
inline bool is_erase(int c) { return c == 8 || c == 127; }
inline bool printable(int c) { return c >= 32 && c < 127; }

void erase_char()
{
  if (Jdb::short_mode)
    Jdb::write("\b \b", 3);
}

// The next key of an argument: 0 when it ends the argument (a blank or a
// line end), -1 when it aborts the command (escape).
int argument_key(char const **args)
{
  int c = Jdb::next_arg_char(args);
  return is_end(c) ? 0 : c == Esc ? -1 : c;
}

struct Number
{
  Unsigned64 value = 0;
  bool neg = false;
};

// Reads a number; Stay with the value, or the parser result that ends the
// command.
int read_number(char conv, unsigned width, unsigned max_digits, char const **args, Number *n)
{
  unsigned base = conv == 'd' || conv == 'u' || conv == 'i' ? 10 : conv == 'o' ? 8 : 16;
  // What each typed character did, so that erasing it undoes exactly that.
  enum Kind : char { Digit, Sign, Octal_prefix, Hex_prefix };
  enum { Max_typed = 24 };
  Kind typed[Max_typed];
  unsigned count = 0, digits = 0;

  if (conv == 'o' && Jdb::short_mode)
    Jdb::write("0", 1);

  for (;;)
    {
      if ((width && count >= width) || (max_digits && digits >= max_digits) || count >= Max_typed)
        break;
      int c = argument_key(args);
      if (c <= 0)
        {
          if (c < 0)
            return Fail;
          break;
        }
      if (is_erase(c))
        {
          if (!count)
            continue;
          erase_char();
          switch (typed[--count])
            {
            case Digit: n->value /= base; --digits; break;
            case Sign: n->neg = false; break;
            case Octal_prefix: base = 10; break;
            case Hex_prefix: base = 8; break;
            }
          continue;
        }
      if (c == '-' && !count && (conv == 'd' || conv == 'i'))
        {
          Jdb::echo_char(c);
          n->neg = true;
          typed[count++] = Sign;
          continue;
        }
      if (conv == 'i' && c == '0' && count == (n->neg ? 1U : 0U) && base == 10)
        {
          Jdb::echo_char(c);
          base = 8;
          typed[count++] = Octal_prefix;
          continue;
        }
      if (conv == 'i' && (c == 'x' || c == 'X') && count && typed[count - 1] == Octal_prefix)
        {
          Jdb::echo_char(c);
          base = 16;
          typed[count++] = Hex_prefix;
          continue;
        }
      if ((c == 'x' || c == 'X') && count == 1 && conv != 'i')
        {
          // "0x" before a hexadecimal number: the first character goes.
          erase_char();
          if (typed[0] == Digit)
            {
              n->value = 0;
              digits = 0;
            }
          else
            n->neg = false;
          count = 0;
          continue;
        }
      unsigned d = c >= '0' && c <= '9' ? c - '0'
                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                   : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
      if (d >= base)
        continue;
      Jdb::echo_char(c);
      n->value = n->value * base + d;
      ++digits;
      typed[count++] = Digit;
    }

  return count ? Stay : Fail;
}

void store_number(char *buf, int level, bool pointer, Number const &n)
{
  Unsigned64 v = n.neg ? Unsigned64(0) - n.value : n.value;
  if (pointer || (level >= 0 && level < 2))
    {
      Unsigned32 w = v;
      memcpy(buf, &w, sizeof(w));
    }
  else if (level < 0)
    {
      Unsigned16 h = v;
      memcpy(buf, &h, sizeof(h));
    }
  else
    memcpy(buf, &v, sizeof(v));
}

int number_size(int level, bool pointer)
{ return pointer ? 4 : level < 0 ? 2 : level == 2 ? 8 : 4; }

// The string completion routine of %S sits behind the string's buffer.
typedef void Completion(char **pos, unsigned width, int key);

int read_string(char *buf, unsigned width, bool complete, char const **args)
{
  if (!width)
    return Stay;
  unsigned len = 0;
  buf[0] = 0;
  Completion *cf = nullptr;
  if (complete)
    memcpy(&cf, buf + width, sizeof(cf));

  int c;
  while ((c = argument_key(args)) > 0)
    {
      if (is_erase(c))
        {
          if (len)
            {
              erase_char();
              buf[--len] = 0;
            }
        }
      else if (printable(c) && len < width - 1)
        {
          Jdb::echo_char(c);
          buf[len++] = c;
          buf[len] = 0;
        }

      if (cf)
        {
          char *pos = buf + len;
          cf(&pos, width, c);
          unsigned now = __builtin_strlen(buf);
          for (; len < now; ++len)
            Jdb::echo_char(buf[len]);
          for (; len > now; --len)
            erase_char();
        }
    }
  if (c < 0)
    return Fail;
  buf[len] = 0;
  buf[width - 1] = 0;
  return Stay;
}

// One pass over a format into the buffer at b; Stay when it ended. A
// command without buffer has its arguments read and dropped.
int parse_format(char const *f, char *buf, char const **args)
{
  alignas(8) static char scratch[256];
  while (*f)
    {
      char *b = buf ? buf : scratch;
      char const *lit = f;
      while (*f && *f != '%')
        ++f;
      if (Jdb::short_mode && f > lit)
        Jdb::write(lit, f - lit);
      if (!*f)
        break;
      ++f;

      unsigned width = 0;
      while (*f >= '0' && *f <= '9')
        width = width * 10 + (*f++ - '0');
      int level = 0;
      for (; *f == 'h' || *f == 'l'; ++f)
        level = *f == 'h' ? (level > -1 ? level - 1 : -1) : (level < 2 ? level + 1 : 2);

      char const conv = *f;
      if (conv)
        ++f;
      switch (conv)
        {
        case '%':
          if (Jdb::short_mode)
            Jdb::write("%", 1);
          break;

        case 'c':
        case 'C':
          {
            int c = Jdb::next_arg_char(args);
            if (c == Esc)
              return Fail;
            if (conv == 'c' && printable(c))
              Jdb::echo_char(c);
            *b = c;
            buf = buf ? buf + 1 : nullptr;
            break;
          }

        case 'd': case 'u': case 'i': case 'o': case 'x': case 'X': case 'p':
          {
            bool const pointer = conv == 'p';
            unsigned max = conv == 'x' || conv == 'X' ? (level < 0 ? 4 : level == 2 ? 16 : 8)
                           : pointer ? 8 : 0;
            Number n;
            if (int r = read_number(conv, width, max, args, &n); r != Stay)
              return r;
            store_number(b, level, pointer, n);
            buf = buf ? buf + number_size(level, pointer) : nullptr;
            break;
          }

        case 's':
        case 'S':
          if (int r = read_string(b, buf || width < sizeof(scratch) ? width : sizeof(scratch),
                                  buf && conv == 'S', args); r != Stay)
            return r;
          buf = buf ? buf + width : nullptr;
          break;

        case 't':
          Jdb::printf("%%t is not supported...\n");
          break;

        default:
          {
            Jdb::Input_fn *fn = conv >= 'b' && conv <= 'z' ? Jdb::format_routine(conv) : nullptr;
            if (!fn)
              {
                Jdb::printf(" unknown format! ");
                return Fail;
              }
            int size = level < 0 ? 2 : level == 2 ? 8 : 4;
            if (int r = fn(conv, &size, args, b))
              return r;
            buf = buf ? buf + size : nullptr;
            break;
          }
        }
    }
  return Stay;
}

}

int parse_cmd_args(Jdb_module *m, Jdb_module::Cmd const *cmd, char const *args, int next_char)
{
  Jdb::next_char = next_char;
  void *buf = cmd->argbuf;
  char const *fmt = cmd->format;

  for (;;)
    {
      if (int r = parse_format(fmt, static_cast<char *>(buf), &args); r != Stay)
        return r;

      switch (m->action(cmd->id, buf, fmt, Jdb::next_char))
        {
        case Jdb_module::done: return Stay;
        case Jdb_module::leave: return Leave;
        case Jdb_module::done_flagged: return Flagged;
        case Jdb_module::more_input:
          Jdb::next_char = -1;
          continue;
        case Jdb_module::more_input_keep_char:
          continue;
        default:
          return Fail;
        }
    }
}
