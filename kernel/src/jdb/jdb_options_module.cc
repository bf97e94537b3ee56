// "J": the debugger's options - prompt colour, the direct console, the
// screen size (set, or asked of the terminal), the consoles, and blocking
// of console input.

#include "delay.h"
#include "format.h"
#include "jdb.h"
#include "jdb_setup.h"
#include "kernel_console.h"

namespace {

// Below this the viewers have no room for a line of content; wider lines
// do not fit the status line's buffer.
enum : unsigned { Min_height = 8, Max_height = 199, Min_width = 20, Max_width = 599 };

// The terminal's cursor position, as it answers "\e[6n".
bool query_position(Console *uart, unsigned *row, unsigned *col)
{
  uart->write("\e[6n", 4);
  int c = -1;
  // The wait for the first byte is bounded, at most 101 polls with a delay after each empty one,
  // so a terminal that stays silent does not hang the debugger. Once an escape has come, the rest
  // is read with blocking calls.
  for (unsigned i = 0; i < 101 && c == -1; ++i)
    {
      c = uart->getchar(false);
      if (c == -1)
        Delay::delay(1);
    }
  if (c != 27 && c != Jdb::Key_esc_alone)
    return false;
  if (uart->getchar(true) != '[')
    return false;

  // The reply has the form ESC [ row ; column R: "\e[24;80R" stores 24, then 80. Anything but a
  // digit or the expected end character gives up.
  unsigned *v[2] = {row, col};
  char const end[2] = {';', 'R'};
  for (unsigned i = 0; i < 2; ++i)
    {
      *v[i] = 0;
      for (;;)
        {
          c = uart->getchar(true);
          if (c == end[i])
            break;
          if (c < '0' || c > '9')
            return false;
          *v[i] = *v[i] * 10 + (c - '0');
        }
    }
  return true;
}

// Finds the size by moving the cursor far to the lower right and asking where it ended up. The old
// position is asked for first, since it is lost with the move and has to be restored afterwards.
void detect_screen_size()
{
  Console *uart = Jdb::kernel_console()->find_console(Console::Uart);
  if (!uart)
    return;
  // Input that is still waiting would be taken for the terminal's reply, so it is thrown away
  // first.
  while (uart->getchar(false) != -1)
    ;

  unsigned row, col, height, width;
  if (!query_position(uart, &row, &col))
    return;
  // The terminal clamps the cursor to its last line and column.
  uart->write("\e[1;199r\e[199;199H", 18);
  if (!query_position(uart, &height, &width))
    return;

  // A size outside the limits is not taken over, but the scroll region and the cursor are still
  // put back below.
  if (height >= Min_height && height <= Max_height && width >= Min_width && width <= Max_width)
    {
      Jdb::screen_height = height;
      Jdb::screen_width = width;
    }
  char buf[20];
  int n = Format::format_buffer(buf, sizeof(buf), "\e[1;%ur\e[%u;%uH", height, row, col);
  // At most 19 bytes are sent, whatever length the formatting reports, so the write stays inside
  // the buffer.
  uart->write(buf, n < int(sizeof(buf)) ? n : sizeof(buf) - 1);
}

class Jdb_options_module : public Jdb_module
{
public:
  Jdb_options_module() : Jdb_module("GENERAL") {}

  Action_code action(int cmd, void *&args, char const *&fmt, int &) override;

  int num_cmds() const override { return 1; }

  Cmd const *cmds() const override
  {
    static Cmd const c[] = {
      {0, "J", "Jdb options", "%c",
       "Jc<color>\tset the Jdb prompt color, <color> must be:\n"
       "\tnN: noir(black), rR: red, gG: green, bB: blue,\n"
       "\tyY: yellow, mM: magenta, cC: cyan, wW: white;\n"
       "\tthe capital letters are for bold text.\n"
       "Jd{+|-}\ton/off Jdb output to direct console\n"
       "Jh\tset Jdb screen height\n"
       "Jw\tset Jdb screen width\n"
       "JS\tdetect screen size using ESCape sequence ESC [ 6 n\n"
       "Ji\tshow screen information\n"
       "Jo\tlist attached consoles\n"
       "J{B,b}\tJB: block input, Jb: for specified time",
       &_a},
    };
    return c;
  }

private:
  // Each field is the target of one parsing pass, and its address tells the action which pass has
  // ended.
  struct Args
  {
    char subopt;
    char color;
    char direct;
    int height;
    int width;
    int seconds;
  };
  static Args _a;
};

Jdb_options_module::Args Jdb_options_module::_a;

Jdb_module::Action_code Jdb_options_module::action(int cmd, void *&args, char const *&fmt, int &)
{
  if (cmd != 0)
    return done;
  Kernel_console *cons = Jdb::kernel_console();

  // The second passes are told apart by address and tested first: subopt still holds its letter
  // from the first pass, so the code below would only ask for the same argument again.
  if (args == &_a.color)
    {
      if (!Jdb::set_prompt_color(_a.color))
        Jdb::printf("\ncolor must be one of nNrRgGbByYmMcCwW\n");
      return done;
    }
  if (args == &_a.direct)
    {
      // Only '+' switches it on; any other character switches it off.
      bool const on = _a.direct == '+';
      Jdb::direct_console_output = on;
      cons->change_state(Console::Direct, 0, ~Console::Outenabled, on ? Mword(Console::Outenabled) : 0);
      Jdb::printf(" Direct console %s\n", on ? "enabled" : "disabled");
      return done;
    }
  if (args == &_a.height)
    {
      // A height outside 25 to 99 is ignored without a message and the old one stays.
      if (_a.height >= 25 && _a.height <= 99)
        Jdb::screen_height = _a.height;
      return done;
    }
  if (args == &_a.width)
    {
      if (_a.width >= 81 && _a.width <= 599)
        Jdb::screen_width = _a.width;
      return done;
    }
  if (args == &_a.seconds)
    {
      Jdb::printf("\nJDB: Ignoring input for %u seconds\n", unsigned(_a.seconds));
      // The count is widened to 64 bits before the multiplication: 5000 seconds give 5000000000,
      // which does not fit in 32 bits.
      cons->block_input_for(Unsigned64(unsigned(_a.seconds)) * 1000000);
      // Leaving the debugger lets the system go on while its input is blocked.
      return leave;
    }

  struct More { char opt; char const *fmt; void *args; };
  // The letters that need nothing but one more argument; the chosen format and buffer are handed
  // back to the parser, which then calls the action again.
  static More const more[] = {
    {'c', " promptcolor=%c", &_a.color},
    {'h', " screenheight=%d", &_a.height},
    {'w', " screenwidth=%d", &_a.width},
    {'b', " seconds=%d", &_a.seconds},
  };
  for (More const &m : more)
    if (_a.subopt == m.opt)
      {
        fmt = m.fmt;
        args = m.args;
        return more_input;
      }

  switch (_a.subopt)
    {
    case 'd':
      // This letter also needs an argument, but it is kept out of the table because the console
      // must exist before the user is asked for a sign.
      if (!cons->find_console(Console::Direct))
        {
          Jdb::printf("\nDirect console not available");
          return error;
        }
      fmt = "%c";
      args = &_a.direct;
      return more_input;
    case 'S':
    case 'H':
      detect_screen_size();
      return done;
    case 'i':
      // The column count allows 8 characters first and 9 for each further column: a width of 80
      // gives 72 / 9 + 1 = 9.
      Jdb::printf("\nScreen dimensions: %ux%u Cols: %lu\n", Jdb::screen_width,
                  Jdb::screen_height, static_cast<unsigned long>((Jdb::screen_width - 8) / 9 + 1));
      return done;
    case 'o':
      Jdb::printf("\nConnected consoles:\n");
      cons->list_consoles();
      return done;
    case 'B':
      Jdb::printf("\nJDB: Ignoring input, enable again by typing 'input'");
      cons->block_input();
      return leave;
    default:
      return error;
    }
}

}

void Jdb_setup::options_module() { static Jdb_options_module m; }
