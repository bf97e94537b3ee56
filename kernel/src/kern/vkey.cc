/*
 * Turns console characters into terminal bytes, queues them in a ring, echoes them and signals a
 * bound line when keys arrive in an empty ring. check() is the producer and alone advances _wpos;
 * get() and clear() are the consumer side, and clear() alone advances _rpos. Equal indexes mean an
 * empty ring.
 */
#include "vkey.h"

#include "filter_console.h"
#include "irq_line.h"
#include "kernel_console.h"
#include "proc.h"

constinit Irq_line *const *Vkey::_irq = nullptr;
constinit Vkey::Echo Vkey::_echo = Vkey::Echo_off;
constinit Unsigned32 Vkey::_wpos = 0;
constinit Unsigned32 Vkey::_rpos = 0;
constinit char Vkey::_buffer[Vkey::Size] = {};

namespace {

// The key codes of the console's escape decoder as the terminal sent them.
char const *sequence(int c)
{
  switch (c)
    {
    case Filter_console::Key_del:   return "\e[3~";
    case Filter_console::Key_ins:   return "\e[2~";
    case Filter_console::Key_end:   return "\e[4~";
    case Filter_console::Key_down:  return "\e[B";
    case Filter_console::Key_pgdn:  return "\e[6~";
    case Filter_console::Key_left:  return "\e[D";
    case Filter_console::Key_right: return "\e[C";
    case Filter_console::Key_home:  return "\e[1~";
    case Filter_console::Key_up:    return "\e[A";
    case Filter_console::Key_pgup:  return "\e[5~";
    case Filter_console::Key_f1:    return "\eOP";
    default: return nullptr;
    }
}

}

void Vkey::add(Unsigned8 b, bool *hit)
{
  Unsigned32 w = _wpos;
  Unsigned32 r = __atomic_load_n(&_rpos, __ATOMIC_RELAXED);
  Unsigned32 next = (w + 1) % Size;
  // One slot stays free to tell full from empty: with w = 255 and r = 0, next is 0 and the byte is
  // dropped, so 255 bytes fit.
  if (next == r)
    return;                       // full: dropped
  _buffer[w] = b;
  Proc::dmb_st();
  __atomic_store_n(&_wpos, next, __ATOMIC_RELEASE);
  if (w == r)
    *hit = true;
}

int Vkey::check()
{
  Kernel_console *cons = Kernel_console::console();
  int ret = 1;
  bool hit = false;

  for (;;)
    {
      int c = cons->getchar(false);
      if (c == -1)
        break;
      if (c == Filter_console::Key_esc)
        {
          ret = 0;
          break;
        }

      char one;
      char const *bytes = sequence(c);
      if (!bytes)
        {
          // Backspace becomes DEL and line feed becomes carriage return; other codes keep their
          // low byte, so 0x441 gives 'A'.
          one = c == 8 ? 0x7f : c == 10 ? 13 : static_cast<char>(c);
          bytes = &one;
        }
      // one has no terminating zero, so its length must not come from strlen.
      size_t n = bytes == &one ? 1 : __builtin_strlen(bytes);

      for (size_t i = 0; i < n; ++i)
        add(bytes[i], &hit);

      if (_echo == Echo_off)
        continue;
      if (c == 13 || c == 10)
        Libc_backend::locked_write(_echo == Echo_on ? "\r" : "\n", 1);
      else
        Libc_backend::locked_write(bytes, n);
    }

  // One hit serves the whole batch, also when ESC ended it.
  if (hit && _irq)
    if (Irq_line *l = __atomic_load_n(_irq, __ATOMIC_ACQUIRE))
      l->hit();
  return ret;
}

int Vkey::get()
{
  if (_rpos == __atomic_load_n(&_wpos, __ATOMIC_ACQUIRE))
    return -1;
  Proc::dmb();
  return static_cast<unsigned char>(_buffer[_rpos]);
}

void Vkey::clear()
{
  if (_rpos != __atomic_load_n(&_wpos, __ATOMIC_ACQUIRE))
    __atomic_store_n(&_rpos, (_rpos + 1) % Size, __ATOMIC_RELEASE);
}
