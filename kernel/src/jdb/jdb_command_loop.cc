// Reading and running commands: a key per command in short mode, a line
// editor with completion of long names in long mode, and command strings
// (the kernel command line's) run silently through the push console.

#include <string.h>

#include "jdb.h"
#include "kernel_console.h"
#include "push_console.h"

constinit bool Jdb::short_mode = true;
constinit bool Jdb::banner_shown = false;
constinit Thread *Jdb::_current_thread = nullptr;

namespace {

enum : int { Key_f1 = Jdb::Key_f1 };

// The long-mode command line.
constinit unsigned line_len = 0;
// Holds at most 255 characters, as the last byte stays free for the terminating null.
constinit char line[256];

// A key that input_short() takes before it reads the console; 0 means none is pending. The
// long-mode editor does not look at it.
constinit int next_cmd_key = 0;

// The keys a command string may hold.
char const string_keys[] = "bEIJLMNOPSU^Z*";

char const *skip_blanks(char const *s)
{
  while (*s == ' ')
    ++s;
  return s;
}

}

// Keys that name no command are echoed and passed over, so the loop ends only with a command or
// with Enter, for which the result has a null cmd.
Jdb_cmd_ref Jdb::input_short()
{
  for (;;)
    {
      int c;
      if (next_cmd_key)
        {
          c = next_cmd_key;
          next_cmd_key = 0;
        }
      else
        c = master_getchar();

      if (c >= 256)
        {
          if (c != Key_f1)
            continue;
          c = 'h';
        }
      if (c < 32 && c != '\n' && c != '\r')
        continue;

      printf("\e[K%c", c);
      char name[2] = {char(c), 0};
      Jdb_cmd_ref r = find_cmd(name);
      if (r.cmd)
        return r;
      if (c == '\n' || c == '\r')
        {
          banner_shown = false;
          return {nullptr, nullptr};
        }
    }
}

// On success *args points into the static line buffer, behind the name and its blanks, so it holds
// only until the next line is edited.
Jdb_cmd_ref Jdb::input_long(char const **args)
{
  line_len = 0;
  for (;;)
    {
      // Terminated on every round, because completion and lookup below read the line as a string.
      line[line_len] = 0;
      int c = master_getchar();

      if (c == 8 || c == 127)
        {
          if (line_len)
            {
              printf("\e[%u%c", 1U, 'D');
              printf("\e[K");
              --line_len;
            }
          continue;
        }

      if (c == '\t')
        {
          bool several;
          Jdb_cmd_ref r = complete_cmd(line, &several);
          // Nothing to complete behind an argument.
          if (!r.cmd || strchr(line, ' '))
            continue;
          if (!several)
            {
              // The typed text is a prefix of the name, so only the rest is printed: after
              // "timeoutsd", line_len is 9 and "ump " follows on the screen, while the buffer gets
              // the whole name and a blank.
              unsigned n = strlen(r.cmd->long_name);
              printf("%s ", r.cmd->long_name + line_len);
              memcpy(line, r.cmd->long_name, n);
              line_len = n;
              line[line_len++] = ' ';
              continue;
            }
          printf("\n");
          unsigned common = list_completions(line);
          show_prompt();
          // All matches share the first common characters, so the first match can supply them:
          // "time" with timeouts and timeoutsdump has common 8 and grows to "timeouts".
          if (common > line_len)
            {
              memcpy(line, r.cmd->long_name, common);
              line_len = common;
            }
          line[line_len] = 0;
          printf("%s", line);
          continue;
        }

      if (c == '\n' || c == '\r')
        {
          printf("\n");
          if (!line_len)
            {
              banner_shown = false;
              return {nullptr, nullptr};
            }
          Jdb_cmd_ref r = find_cmd(line);
          if (r.cmd)
            {
              *args = skip_blanks(line + strlen(r.cmd->long_name));
              return r;
            }
          printf("unknown command: '%s'\n", line);
          show_prompt();
          line_len = 0;
          continue;
        }

      // Once line_len is 255 further characters are dropped without an echo, which keeps the
      // screen and the buffer equal.
      if (c < 256 && line_len < sizeof(line) - 1)
        {
          line[line_len++] = c;
          printf("\e[K%c", c);
        }
    }
}

int Jdb::handle_command()
{
  char const *args = nullptr;
  Jdb_cmd_ref r = short_mode ? input_short() : input_long(&args);
  if (!r.cmd)
    return 1;
  int res = parse_cmd_args(r.mod, r.cmd, args, -1);
  if (!res)
    banner_shown = false;
  return res;
}

// True only if the command's result is 2; an unknown command and every other result give false.
bool Jdb::execute_command(char const *text, int next)
{
  Jdb_cmd_ref r = find_cmd(text);
  if (!r.cmd)
    return false;
  char const *args = short_mode ? nullptr
                     : skip_blanks(text + strlen(r.cmd->long_name));
  return parse_cmd_args(r.mod, r.cmd, args, next) == 2;
}

// The old mode is put back afterwards, even if the command itself switched modes.
bool Jdb::execute_command_in_mode(bool mode, char const *text, int next)
{
  bool const saved = short_mode;
  short_mode = mode;
  bool r = execute_command(text, next);
  short_mode = saved;
  return r;
}

// Accepts keys that name a command in the current mode, and also 'j' and '_'. The range check
// comes first, since strchr would find a key of 0 at the string's end.
int Jdb::set_next_command_key(int key)
{
  char name[2] = {char(key), 0};
  if (key <= 0 || key >= 256 || (!find_cmd(name).cmd && !strchr("j_", key)))
    return 0;
  next_cmd_key = key;
  return 1;
}

// Escape ends the viewer and drops pending prompt input. Another key ends it only if it can be
// kept as the next command, which input_short() then runs without a new key press.
bool Jdb::ends_viewer(int key)
{
  if (key == 27)
    {
      clear_prompt_input();
      return true;
    }
  return set_next_command_key(key);
}

// Returns 1 when the keys are used up or an empty line, or in short mode a blank or newline, is
// read where a command is expected. Returns 0 when a command's result is 3 or a short-mode key is
// not permitted.
int Jdb::execute_command_string(char const *text, unsigned len)
{
  Push_console *pc = push_console();
  for (unsigned i = 0; i < len && text[i]; ++i)
    pc->push(text[i]);
  // Gives a command that is still reading a number at the end of the string a key to finish on, as
  // in "Jh30".
  pc->push('_');

  Kernel_console *cons = kernel_console();
  int result;
  for (;;)
    {
      // Silent: commands may have switched output on again.
      cons->change_state(0, 0, ~Console::Outenabled, 0);
      // The string has ended when its keys are used up.
      if (!pc->char_avail())
        {
          result = 1;
          break;
        }

      if (!short_mode)
        {
          char const *args = nullptr;
          Jdb_cmd_ref r = input_long(&args);
          if (!r.cmd)
            {
              result = 1;
              break;
            }
          if (parse_cmd_args(r.mod, r.cmd, args, -1) == 3)
            {
              result = 0;
              break;
            }
          continue;
        }

      int c = getchar();
      if (c == '\n' || c == '\r' || c == ' ')
        {
          result = 1;
          break;
        }
      char name[2] = {char(c), 0};
      // The list is checked before the lookup, so "g" fails here although it is a command. A c of
      // 0 is excluded because strchr would match the terminating null.
      Jdb_cmd_ref r = c > 0 && c < 256 && strchr(string_keys, c) ? find_cmd(name)
                      : Jdb_cmd_ref{nullptr, nullptr};
      if (!r.cmd || parse_cmd_args(r.mod, r.cmd, nullptr, -1) == 3)
        {
          result = 0;
          break;
        }
    }

  // An early exit can leave keys queued, and the next reader would take them for typed input.
  pc->clear();
  cons->change_state(0, Console::Gzip, ~0UL, Console::Outenabled);
  return result;
}
