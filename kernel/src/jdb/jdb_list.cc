/*
 * Runs the scrolling list on top of the virtual functions that walk and format the items. The
 * window is described by _start, the item on its top line, and by _last and _drawn, which draw()
 * sets to the last item shown and the number of lines. do_list keeps the cursor as a line number y
 * and turns it into an item by walking from _start. Key handlers change _start or y and ask for a
 * redraw; those that may change which items show store the item in _current first, so that
 * position() can find its line again.
 */
#include "jdb_list.h"

#include <string.h>

#include "jdb.h"
#include "kernel_console.h"
#include "string_buffer.h"

namespace {

enum : int { Esc = 27 };

// The one line the list works on; viewers allocate nothing.
char line_buf[256];

// Cuts s where its visible width (colour sequences not counted) reaches
// width.
void cut_visible(char *s, unsigned width)
{
  // Only a visible character advances n, and the one after the last that fits becomes the NUL:
  // with width 2, abc is cut to ab.
  for (unsigned n = 0; *s;)
    if (char const *e = Jdb::skip_color(s); e != s)
      s += e - s;
    else if (n++ == width)
      *s = 0;
    else
      ++s;
}

}

// The head, the detail line, the status line and one spare row take 4 rows, so 25 rows leave 21
// for items.
Jdb_list::Jdb_list() : _visible(Jdb::screen_height - 4) {}

char const *Jdb_list::line_text(void *item)
{
  unsigned indent = 0;
  // At most half the buffer goes to blanks, which leaves room for the text and also ends a very
  // long parent chain.
  for (void *p = parent(item); p && indent < sizeof(line_buf) / 2; p = parent(p))
    line_buf[indent++] = ' ';
  line_buf[indent] = 0;
  String_buffer b(line_buf + indent, sizeof(line_buf) - indent);
  show_item(&b, nullptr, item);
  return line_buf;
}

// The pattern is matched against the formatted line, with its indentation and colour codes.
// Formatting overwrites line_buf.
bool Jdb_list::matches(void *item)
{ return !_filter[0] || _regex.find(line_text(item), nullptr, nullptr); }

bool Jdb_list::filtered_seek(int dir, void **item)
{
  // Works on a copy, so the caller's item stays put when no later item matches.
  void *i = *item;
  while (seek(dir, &i))
    if (matches(i))
      {
        *item = i;
        return true;
      }
  return false;
}

void *Jdb_list::pass_filter(void *item)
{
  if (!item || matches(item))
    return item;
  void *i = item;
  // Searches forward only. When nothing matches, the hidden item is returned as it is, and
  // item_at() then rejects it.
  return filtered_seek(1, &i) ? i : item;
}

void *Jdb_list::item_at(unsigned line)
{
  void *i = _start;
  if (!i || !matches(i))
    return nullptr;
  for (; line; --line)
    if (!filtered_seek(1, &i))
      return nullptr;
  return i;
}

unsigned Jdb_list::position()
{
  _start = pass_filter(_start);
  _current = pass_filter(_current);
  void *i = _start;
  for (unsigned y = 0; y < _visible && i; ++y)
    {
      if (i == _current)
        return y;
      if (!filtered_seek(1, &i))
        break;
    }
  // The current item is outside the window and becomes its top line: a link from item 2 to item 40
  // gives a window starting at 40.
  _start = _current;
  return 0;
}

void Jdb_list::draw_head()
{
  Jdb::cursor(1, 1);
  Jdb::printf("%.*s\e[K\n", int(Jdb::screen_width), get_head());
}

void Jdb_list::draw()
{
  // A filter left uncompiled by an edit ended with escape goes.
  if (_filter[0] && !_regex.start(_filter))
    _filter[0] = 0;

  Jdb::cursor(2, 1);
  unsigned n = 0;
  void *i = _start;
  _last = nullptr;
  if (i && matches(i))
    for (;;)
      {
        Jdb::kernel_console()->poll_input();
        line_text(i);
        cut_visible(line_buf, Jdb::screen_width);
        // Must be printed before filtered_seek() runs, as matching reuses line_buf.
        Jdb::printf("%s\e[K\n", line_buf);
        _last = i;
        if (++n >= _visible || !filtered_seek(1, &i))
          break;
      }
  _drawn = n;
  for (; n < _visible; ++n)
    Jdb::printf("\e[K\n");

  char const *right = "<Space>=mode <Tab>=link <CR>=select /=filter";
  if (_filter[0])
    Jdb::printf_statline("Objs", right, "%s (%s)", mode_str(), _filter);
  else
    Jdb::printf_statline("Objs", right, "%s", mode_str());
}

void Jdb_list::filter_prompt()
{
  static char const title[] = "filter";
  Jdb::printf_statline(title, nullptr, "%s=%s", "Regexp", _filter);
  // Puts the cursor behind the filter text: 6 for the title, 2 for the separator, 7 for "Regexp="
  // and 1 because columns count from 1, so column 16 for an empty filter.
  Jdb::cursor(Jdb::screen_height, sizeof(title) - 1 + 2 + 7 + strlen(_filter) + 1);
  if (!Jdb::input_str(_filter, sizeof(_filter)))
    return;
  if (!_filter[0])
    {
      _regex.finish();
      return;
    }
  if (!_regex.start(_filter))
    {
      _filter[0] = 0;
      Jdb::printf_statline("search", nullptr, "%s", "Error in regexp");
      // Waits for a key, so that the message can be read before the status line is redrawn.
      Jdb::master_getchar();
    }
}

void Jdb_list::do_list()
{
  // Both items survive between calls, so a list opened again starts where it was left.
  if (!_start)
    _start = get_first();
  if (!_current)
    _current = _start;

  Jdb::clear_screen();
  draw_head();
  if (!_start)
    {
      Jdb::printf("[EMPTY]\n");
      return;
    }

  unsigned y = position();
  bool redraw = true, head = false;
  for (;;)
    {
      if (head)
        {
          Jdb::clear_screen();
          draw_head();
          head = false;
        }
      if (redraw)
        {
          draw();
          redraw = false;
          // A redraw may show fewer lines than before, for example under a new filter, so the
          // cursor moves up to the last one.
          if (_drawn && y >= _drawn)
            y = _drawn - 1;
        }

      void *item = item_at(y);
      if (item)
        {
          char detail[81];
          detail[0] = 0;
          String_buffer d(detail, sizeof(detail));
          show_item(nullptr, &d, item);
          Jdb::cursor(Jdb::screen_height - 1, 1);
          // Right-aligned over the whole width, so a shorter text also wipes out the previous one.
          Jdb::printf("%*s", int(Jdb::screen_width), detail);
        }
      Jdb::cursor(y + 2, 1);

      int const key = Jdb::getchar();
      switch (key)
        {
        case 'j':
        case Jdb::Key_down:
          if (y + 1 < _drawn)
            ++y;
          else if (_last)
            {
              void *next = _last;
              // The window moves only if an item follows the last one shown; y stays on the bottom
              // line.
              if (filtered_seek(1, &next) && filtered_seek(1, &_start))
                redraw = true;
            }
          break;

        case 'k':
        case Jdb::Key_up:
          if (y)
            --y;
          else if (filtered_seek(-1, &_start))
            redraw = true;
          break;

        case 'H':
        case Jdb::Key_home:
          {
            void *first = pass_filter(get_first());
            y = 0;
            if (first != _start)
              {
                _start = first;
                redraw = true;
              }
            break;
          }

        case 'L':
        case Jdb::Key_end:
          {
            void *i = _last;
            unsigned k = 0;
            // Counts the items below the window and moves the top by as many. With 50 items and 21
            // lines, k is 29 and the window becomes 30 to 50.
            while (i && filtered_seek(1, &i))
              ++k;
            for (unsigned s = 0; s < k; ++s)
              filtered_seek(1, &_start);
            if (k)
              {
                redraw = true;
                y = _visible;              // the last line, once drawn
              }
            else
              y = _drawn ? _drawn - 1 : 0;
            break;
          }

        case 'K':
        case Jdb::Key_pgup:
          {
            unsigned k = 0;
            while (k < _visible && filtered_seek(-1, &_start))
              ++k;
            if (k)
              redraw = true;
            else
              y = 0;
            break;
          }

        case 'J':
        case Jdb::Key_pgdn:
          {
            void *i = _last;
            unsigned k = 0;
            // The window moves by at most a page and never past the last item. Of 50 items, the
            // first press shows 22 to 42, the second 30 to 50, and the third only moves the cursor
            // to 50.
            while (i && k < _visible && filtered_seek(1, &i))
              ++k;
            for (unsigned s = 0; s < k; ++s)
              filtered_seek(1, &_start);
            if (k)
              redraw = true;
            else if (_drawn)
              y = _drawn - 1;
            break;
          }

        case '\r':
        case '\n':
          if (!item)
            break;
          _current = item;
          if (!enter_item(item))
            goto leave;
          head = redraw = true;
          break;

        case '\t':
          if (!item)
            break;
          _current = item;
          if (void *l = follow_link(item); l != item)
            {
              _current = l;
              y = position();
              redraw = true;
            }
          break;

        case ' ':
          if (item)
            _current = item;
          // The mode changes first because get_valid() tests against the new filter; both items
          // may be hidden by it.
          next_mode();
          _current = get_valid(_current);
          _start = get_valid(_start);
          y = position();
          head = redraw = true;
          break;

        case 's':
          if (item)
            _current = item;
          extra_action();
          y = position();
          redraw = true;
          break;

        case '/':
          if (item)
            _current = item;
          filter_prompt();
          y = position();
          redraw = true;
          break;

        case Esc:
          Jdb::clear_prompt_input();
          goto leave;

        default:
          if (item)
            _current = item;
          // The list gets the key first, with a null item when no line shows. A key it does not
          // take leaves the list if it is a command, which then runs next.
          if (!handle_key(item, key) && Jdb::set_next_command_key(key))
            goto leave;
          head = redraw = true;
          break;
        }
    }

leave:
  Jdb::cursor(Jdb::screen_height - 1, 1);
  Jdb::printf("\e[K");
}
