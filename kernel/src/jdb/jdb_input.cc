// The debugger's key input: keys from the kernel console (the push
// console's first), numbers and strings typed at the screen, and the pager.

#include <string.h>

#include "jdb.h"
#include "kernel_console.h"
#include "proc.h"

constinit Jdb::Key_wait_hook *Jdb::key_wait_hook = nullptr;
// One pushed-back key; -1 means none. Both readers below empty it before they look anywhere else.
constinit int Jdb::next_char = -1;

namespace {

enum : int { Esc = 27 };

inline bool is_erase(int c) { return c == 8 || c == 127; }

void erase() { Jdb::write("\b \b", 3); }

}

int Jdb::getchar()
{
  if (next_char != -1)
    {
      int c = next_char;
      next_char = -1;
      return c;
    }
  // Polls without blocking. While no key is there, the hook runs in place of the CPU's pause, so a
  // hook that is set has to return for the next poll to happen.
  for (;;)
    {
      int c = kernel_console()->getchar(false);
      if (c != -1)
        return c == Key_esc_alone ? Esc : c;
      if (key_wait_hook)
        key_wait_hook();
      else
        Proc::pause();
    }
}

// The source of command arguments: the pushed-back key, then the keyboard in short mode or the
// text at *args, which advances by one. A null or used-up text answers Return on each call, which
// ends an argument as the user would.
int Jdb::next_arg_char(char const **args)
{
  if (next_char != -1)
    {
      int c = next_char;
      next_char = -1;
      return c;
    }
  if (short_mode)
    return getchar();
  if (!*args || !**args)
    return '\r';
  // The cast keeps bytes from 0x80 up positive, so that none can be taken for a negative value
  // such as -1.
  return static_cast<unsigned char>(*(*args)++);
}

// Returns 1 with the number in *result. Escape returns 0 and leaves *result alone, while a
// terminator without digits returns 0 and stores 0.
int Jdb::input_num(Mword *result, unsigned max_digits, unsigned base, int first_key)
{
  Mword v = 0;
  unsigned digits = 0;
  for (int c = first_key;; c = 0)
    {
      // Checked before the next read: with three digits allowed, "12345" gives 123 and leaves "45"
      // for the next reader.
      if (digits >= max_digits)
        {
          *result = v;
          return 1;
        }
      if (!c)
        c = getchar();
      if (c == Esc)
        return 0;
      if (c == '\n' || c == '\r' || c == ' ')
        {
          *result = digits ? v : 0;
          return digits ? 1 : 0;
        }
      if (is_erase(c) && digits)
        {
          erase();
          --digits;
          v /= base;
          continue;
        }
      // 99 stands for no digit. Upper-case hex digits fall under it and are ignored without an
      // echo.
      unsigned d = c >= '0' && c <= '9' ? c - '0'
                   : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10 : 99;
      if (d != 99)
        {
          char ch = c;
          write(&ch, 1);
          ++digits;
          v = v * base + d;
        }
      else if (base == 16 && c == 'x' && digits && !(v & 0x10))
        {
          // A leading "0x".
          v >>= 4;
          // The 0 before the x no longer counts, so "0x" uses up none of max_digits.
          --digits;
          erase();
        }
    }
}

// Edits buf in place, so it must hold a terminated string on entry. Escape returns 0 but keeps the
// edits made so far.
int Jdb::input_str(char *buf, unsigned size)
{
  unsigned len = strlen(buf);
  for (;;)
    {
      int c = getchar();
      if (c == Esc)
        {
          clear_prompt_input();
          return 0;
        }
      if (c == '\r')
        return 1;
      if (is_erase(c))
        {
          if (len)
            {
              erase();
              buf[--len] = 0;
            }
          continue;
        }
      if (c >= 32 && c <= 255 && len + 1 < size)
        {
          char ch = c;
          write(&ch, 1);
          buf[len++] = ch;
          buf[len] = 0;
        }
    }
}

int Jdb::new_line(unsigned &line)
{
  // With a height of 25, counts 0 to 22 pass, which makes 23 lines before the question.
  if (line++ + 3 <= screen_height)
    return 1;

  static char const prompt[] = "--- CR: line, SPACE: page, ESC: abort ---";
  write(prompt, sizeof(prompt) - 1);
  int c = getchar();
  write("\r\e[K", 4);
  switch (c)
    {
    case 'q': case '^': case Esc:
      if (short_mode)
        write("\n", 1);
      return 0;
    case '\n': case '\r':
      // Takes back the increment above, so the very next line asks again.
      --line;
      return 1;
    default:
      line = 0;
      return 1;
    }
}
