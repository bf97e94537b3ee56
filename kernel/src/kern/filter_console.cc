/*
 * Sits in front of another console and turns the escape sequences read from it into single key
 * codes. Reading is a state machine that survives between calls: the bytes of an open sequence
 * collect in _buf and its numbers in _args, until a final character yields a key, drops the
 * sequence or has the bytes handed out again through take(). The inner console's state bits, not
 * this object's own, decide whether input and output are on.
 */
#include "filter_console.h"

#include "delay.h"

int Filter_console::write(char const *text, size_t len)
{
  if (!(_o->state() & Outenabled))
    return len;
  return _o->write(text, len);
}

Mword Filter_console::get_attributes() const { return _o->get_attributes(); }

int Filter_console::char_avail() const
{
  if (!(_o->state() & Inenabled))
    return -1;
  // Bytes of an unfinished sequence count too, so a nonblocking getchar() can still return -1
  // after this answer.
  if (_pos)
    return 1;
  return _o->char_avail();
}

int Filter_console::take()
{
  int c = static_cast<unsigned char>(_buf[0]);
  --_pos;
  for (unsigned i = 0; i < _pos; ++i)
    _buf[i] = _buf[i + 1];
  return c;
}

int Filter_console::getchar(bool blocking)
{
  if (!(_o->state() & Inenabled))
    return -1;

  for (unsigned pass = 0;; ++pass)
    {
      if (!blocking && pass >= Nonblocking_passes)
        return -1;

      int c = (_mode == Replay && _pos) ? take() : _o->getchar(blocking);
      // The buffer is empty when nothing was pending or take() has just removed the last replayed
      // byte. Going back to Normal lets that byte open a new sequence if it is an ESC: ESC ESC [ A
      // gives ESC, then Key_up.
      if (!_pos)
        {
          _mode = Normal;
          if (c == -1)
            return -1;
        }
      else if (c == -1)
        {
          if (blocking)
            return -1;
          continue;
        }

      if (_mode == Replay)
        return c;

      if (_mode == Normal)
        {
          if (c != 27)
            return c;

          add(c);
          // Only a terminal line sends sequences; ESC elsewhere is the key.
          if (!(_o->get_attributes() & (Uart | Ux)) || !(_o->state() & Inenabled))
            {
              _pos = 0;
              return Key_esc;
            }
          int n = _o->getchar(false);
          // With _esc_wait at 3 this makes up to three more reads, one delay unit before each.
          for (int i = 0; n == -1 && i < _esc_wait; ++i)
            {
              Delay::delay(1);
              n = _o->getchar(false);
            }
          if (n == -1)
            {
              _pos = 0;
              return Key_esc;
            }
          add(n);
          if (n != 'O' && n != '[')
            {
              _mode = Replay;
              continue;
            }
          _arg = 0;
          for (Unsigned32 &a : _args)
            a = 0;
          _mode = Sequence;
          continue;
        }

      // Inside a sequence.
      if (c >= '0' && c <= '9')
        {
          add(c);
          // ESC [ 1 1 ~ builds 1, then 1 * 10 + 1 = 11. Arguments past the fourth are counted in
          // _arg but not stored, which keeps the index inside _args.
          if (_arg < Max_args)
            _args[_arg] = _args[_arg] * 10 + (c - '0');
          continue;
        }
      if (c == ';')
        {
          add(c);
          ++_arg;
          continue;
        }

      _mode = Normal;
      add(c);
      int key = 0;
      switch (c)
        {
        case 'A': key = Key_up; break;
        case 'B': key = Key_down; break;
        case 'C': key = Key_right; break;
        case 'D': key = Key_left; break;
        case 'F': key = Key_end; break;
        case 'H': key = Key_home; break;
        case 'P': key = Key_f1; break;
        case '~':
          _pos = 0;
          switch (_args[0])
            {
            case 1: case 7: return Key_home;
            case 2: return Key_ins;
            case 3: return Key_del;
            case 4: case 8: return Key_end;
            case 5: return Key_pgup;
            case 6: return Key_pgdn;
            case 11: return Key_f1;
            default:
              // Unknown: dropped, reading goes on.
              _arg = 0;
              continue;
            }
        default:
          // Not ours: replayed as plain characters.
          _mode = Replay;
          continue;
        }
      _pos = 0;
      return key;
    }
}
