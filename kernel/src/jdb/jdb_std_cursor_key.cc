// Cursor movement for viewers that draw themselves: a grid of cols cells
// per line, a window of lines lines at position w (0 to max_w), the
// cursor at line y of the window and column x; its cell is
// cols * (w + y) + x.

#include "jdb.h"

int Jdb::std_cursor_key(int key, unsigned cols, unsigned lines, unsigned long max_w,
                        unsigned long last, unsigned long *w, unsigned *y, unsigned *x,
                        bool *moved)
{
  if (!last)
    last = (lines + max_w) * cols - 1;
  unsigned long const old_w = *w;
  unsigned const cx = x ? *x : 0;
  auto cell = [&](unsigned long line, unsigned col) { return cols * line + col; };

  switch (key)
    {
    case Key_home:
    case 'H':
      *w = 0;
      *y = 0;
      if (x)
        *x = 0;
      break;

    case Key_end:
    case 'L':
      *w = max_w;
      *y = lines - 1;
      if (x)
        *x = last % cols;
      break;

    case Key_up:
    case 'k':
      if (*y)
        --*y;
      else if (*w)
        --*w;
      break;

    case Key_down:
    case 'j':
      if (*y + 1 < lines && cell(*w + *y + 1, cx) <= last)
        ++*y;
      else if (*w < max_w)
        ++*w;
      break;

    case Key_left:
    case 'h':
      if (!x)
        return 0;
      if (*x)
        --*x;
      else if (*y || *w)
        {
          *x = cols - 1;
          if (*y)
            --*y;
          else
            --*w;
        }
      break;

    case Key_right:
    case 'l':
      if (!x)
        return 0;
      if (*x + 1 < cols && cell(*w + *y, *x + 1) <= last)
        ++*x;
      else if (cell(*w + *y + 1, 0) <= last)
        {
          *x = 0;
          if (*y + 1 < lines)
            ++*y;
          else if (*w < max_w)
            ++*w;
        }
      break;

    case Key_pgup:
    case 'K':
      if (*w >= lines)
        *w -= lines;
      else if (*w)
        *w = 0;
      else
        {
          *y = 0;
          if (x)
            *x = 0;
        }
      break;

    case Key_pgdn:
    case 'J':
      if (*w + lines <= max_w)
        *w += lines;
      else if (*w < max_w)
        *w = max_w;
      else if (*y + 1 < lines)
        *y = lines - 1;
      else if (x)
        *x = last % cols;
      break;

    default:
      return 0;
    }

  *moved = *w != old_w;
  return 1;
}
