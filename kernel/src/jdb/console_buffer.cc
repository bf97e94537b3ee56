/*
 * Keeps the latest console output in a ring of bytes and lets the debugger show or search it. The
 * buffer is registered as a console, so write gets the output and overwrites the oldest bytes once
 * the ring is full. Readers use indices from 0, the oldest byte, to _fill, and print turns these
 * into ring positions. Recording stops while the debugger is entered and resumes when it is left.
 */
#include "console_buffer.h"

#include <string.h>

#include "config.h"
#include "jdb.h"
#include "jdb_setup.h"
#include "kernel_console.h"
#include "kmem_alloc.h"
#include "koptions.h"

namespace {

// Built on first use: a console's destructor keeps it out of the
// constant-initialised statics.
Console_buffer &buffer()
{
  static constinit Console_buffer b;
  return b;
}

// The ring's bytes go out as they were written (line ends included).
void write_raw(char const *s, size_t n)
{
  Output_lock::Guard g;
  Jdb::kernel_console()->write(s, n);
}

}

void Console_buffer::alloc(size_t size)
{
  if (_ring)
    return;
  // Rounds up to whole pages; a size of 0 stays 0 and leaves the buffer without a ring.
  size = (size + Config::PAGE_SIZE - 1) & ~size_t(Config::PAGE_SIZE - 1);
  if (!size)
    return;
  _ring = static_cast<char *>(Kmem_alloc::allocator()->alloc(size));
  if (!_ring)
    return;
  _size = size;
  _pos = 0;
  _fill = 0;
  _recording = true;
}

void Console_buffer::free()
{
  if (!_ring)
    return;
  // The allocator needs the size, so this comes before the fields are cleared.
  Kmem_alloc::allocator()->free(_size, _ring);
  _ring = nullptr;
  _size = _fill = _pos = 0;
  _recording = false;
}

int Console_buffer::write(char const *text, size_t len)
{
  // Dropped text still counts as written in full.
  if (!_recording || !_ring)
    return len;
  for (size_t done = 0; done < len;)
    {
      size_t piece = len - done;
      // A piece stops at the ring's end. With 8192 bytes and _pos at 8190, five bytes go out as
      // two, then three from position 0.
      if (piece > _size - _pos)
        piece = _size - _pos;
      memcpy(_ring + _pos, text + done, piece);
      done += piece;
      _pos = (_pos + piece) % _size;
      // Once _fill reaches _size it stays there, and the oldest byte is then the one at _pos.
      _fill = _fill + piece < _size ? _fill + piece : _size;
    }
  return len;
}

bool Console_buffer::empty_message() const
{
  if (!_ring)
    Jdb::printf("use -out_buf=<size> to enable output buffer\n");
  else if (!_fill)
    Jdb::printf("<empty>\n\n");
  else
    return false;
  return true;
}

void Console_buffer::print(size_t from, size_t to) const
{
  // In runs that do not cross the ring's end.
  while (from < to)
    {
      // Adding _size first keeps the unsigned difference from wrapping below zero when _pos is
      // less than _fill.
      size_t const oldest = (_pos + _size - _fill) % _size;
      size_t const start = (oldest + from) % _size;
      size_t n = to - from;
      if (n > _size - start)
        n = _size - start;
      write_raw(_ring + start, n);
      from += n;
    }
}

void Console_buffer::show(unsigned lines) const
{
  if (empty_message())
    return;

  size_t from = 0;
  if (lines)
    {
      // Back from the newest byte, over the last line's end, to the line
      // end before the wanted lines.
      size_t i = _fill;
      // Trailing line ends and zero bytes are skipped so they don't count as lines. For
      // "a\nb\nc\n" and two lines, i goes from 6 to 5, then back to 2, and "b\nc\n" is printed.
      // With too few lines i reaches 0 and everything is shown.
      while (i && (at(i - 1) == '\n' || at(i - 1) == '\r' || !at(i - 1)))
        --i;
      for (unsigned found = 0; i; --i)
        if (at(i - 1) == '\n' && ++found == lines)
          break;
      from = i;
      print(from, _fill);
    }
  else
    {
      unsigned line = 0;
      while (from < _fill)
        {
          size_t end = from;
          while (end < _fill && at(end) != '\n')
            ++end;
          if (end < _fill)
            ++end;
          print(from, end);
          from = end;
          // Asked only while more text follows; a false answer ends the listing.
          if (from < _fill && !Jdb::new_line(line))
            break;
        }
    }
  Jdb::printf("\n");
}

void Console_buffer::search(char const *text) const
{
  if (empty_message())
    return;

  size_t const tlen = strlen(text);
  auto match_at = [&](size_t i) {
    // An empty search text matches nowhere, and a match may not run past the newest byte.
    if (!tlen || i + tlen > _fill)
      return false;
    for (size_t k = 0; k < tlen; ++k)
      if (at(i + k) != text[k])
        return false;
    return true;
  };

  for (size_t start = 0; start < _fill;)
    {
      size_t end = start;
      while (end < _fill && at(end) != '\n')
        ++end;
      if (end < _fill)
        ++end;

      size_t i = start;
      while (i < end && !match_at(i))
        ++i;
      if (i < end)
        {
          size_t from = start;
          for (; i < end; ++i)
            {
              if (!match_at(i))
                continue;
              print(from, i);
              write_raw("\e[33;1m", 7);
              print(i, i + tlen);
              write_raw("\e[m", 3);
              from = i + tlen;
              // The loop's ++i then lands just behind the match, so matches don't overlap: "aa" is
              // marked once in "aaa".
              i = from - 1;
            }
          print(from, end);
        }
      start = end;
    }
  Jdb::printf("\n");
}

// ---------------------------------------------------------- "B" command

namespace {

class Jdb_console_buffer_module : public Jdb_module
{
public:
  Jdb_console_buffer_module() : Jdb_module("GENERAL") {}

  // Runs once per input stage, and args tells which field was just filled: first the single
  // character, then the search text or the line count.
  Action_code action(int cmd, void *&args, char const *&fmt, int &next_char) override
  {
    if (cmd != 0)
      return done;
    if (args == &_first)
      {
        if (_first == '/')
          {
            Jdb::echo_char('/');
            fmt = "%30s";
            args = _search;
            return more_input;
          }
        if (_first == '\n' || _first == '\r' || _first == ' ')
          {
            Jdb::printf("\n");
            buffer().show(0);
            return done;
          }
        // The character already read may be the number's first digit, so it is handed back as
        // input for the count.
        next_char = static_cast<unsigned char>(_first);
        fmt = "%4d";
        args = &_lines;
        return more_input_keep_char;
      }
    Jdb::printf("\n");
    // A count of zero or less shows the whole buffer, page by page.
    if (args == _search)
      buffer().search(_search);
    else
      buffer().show(_lines > 0 ? _lines : 0);
    return done;
  }

  int num_cmds() const override { return 1; }

  Cmd const *cmds() const override
  {
    static Cmd const c[] = {
      {0, "B", "consolebuffer", "%C",
       "B[<lines>|/<str>]\tshow (last n lines of) console buffer/search", &_first},
    };
    return c;
  }

private:
  static char _first;
  static char _search[30];
  static int _lines;
};

char Jdb_console_buffer_module::_first;
char Jdb_console_buffer_module::_search[30];
int Jdb_console_buffer_module::_lines;

}

void Jdb_setup::console_buffer_module() { static Jdb_console_buffer_module m; }

void Jdb_setup::console_buffer()
{
  // The debugger's own output goes through the same console, so with recording on, showing the
  // buffer would write into the ring being read.
  static Jdb_entry_notifier off{[] { buffer().set_recording(false); }, nullptr};
  static Jdb_entry_notifier on{[] { buffer().set_recording(true); }, nullptr};
  Jdb::add_enter_notifier(&off);
  Jdb::add_leave_notifier(&on);

  using namespace Zv_kernel_options;
  // Without the option the ring gets 8192 bytes.
  buffer().alloc(Koptions::flag(F_out_buf) ? Koptions::o()->out_buf : 0x2000);
  Jdb::kernel_console()->register_console(&buffer(), 0);
}
