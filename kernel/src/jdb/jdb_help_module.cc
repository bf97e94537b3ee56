// "h" and "?": the help screen, by category in their order and in each by
// module, newest first.

#include "jdb.h"
#include "jdb_category.h"
#include "jdb_setup.h"

namespace {

// Counted from 0 and including the two leading blanks, so a syntax of up to 24 characters still
// leaves a blank before the explanation.
enum : unsigned { Syntax_column = 27 };

// One help text, each of its lines behind two blanks, the tab running to
// the explanation's column. False when the user stopped the pager.
bool print_help(char const *text, unsigned &line)
{
  char buf[256];
  while (*text)
    {
      unsigned col = 0;
      buf[col++] = ' ';
      buf[col++] = ' ';
      for (; *text && *text != '\n'; ++text)
        {
          if (*text != '\t')
            {
              // Characters that no longer fit are dropped, not wrapped; the last byte stays free
              // for the terminating NUL.
              if (col < sizeof(buf) - 1)
                buf[col++] = *text;
              continue;
            }
          // At least one blank is written even when the syntax already passes the column. For
          // "h\t" col is 3, and 24 blanks bring it to 27.
          do
            buf[col++] = ' ';
          while (col < Syntax_column);
          // A tab in a full line can move col to 256, one past the buffer. Pulling it back to 254
          // keeps the NUL below inside.
          if (col >= sizeof(buf) - 1)
            col = sizeof(buf) - 2;
        }
      buf[col] = 0;
      // Steps over a newline but not over the final NUL, on which the outer loop has to stop.
      if (*text)
        ++text;
      // The pager is asked before the line is printed, so an aborted line never appears.
      if (!Jdb::new_line(line))
        return false;
      Jdb::printf("%s\n", buf);
    }
  return true;
}

Jdb_module::Action_code show_help()
{
  if (!Jdb_category::first())
    {
      Jdb::printf("No debugger commands seem to have been registered\n");
      return Jdb_module::done;
    }

  // One counter runs through the headings and all help texts, so that pages are measured over the
  // whole screen.
  unsigned line = 0;
  if (!Jdb::new_line(line))
    return Jdb_module::done;
  Jdb::printf("\n");
  for (Jdb_category *cat = Jdb_category::first(); cat; cat = cat->next())
    {
      bool heading = false;
      for (Jdb_module *m = Jdb_module::first(); m; m = m->next())
        {
          if (m->category() != cat)
            continue;
          // The heading waits for the first module of the category; a category without modules
          // prints nothing.
          if (!heading)
            {
              if (!Jdb::new_line(line))
                return Jdb_module::done;
              Jdb::printf("\e[1m[%s]\e[0m %s\n", cat->name(), cat->desc());
              heading = true;
            }
          // A command without help text, such as "?" below, takes no line.
          for (int i = 0; i < m->num_cmds(); ++i)
            if (char const *h = m->cmds()[i].help)
              if (!print_help(h, line))
                return Jdb_module::done;
        }
    }
  if (Jdb::new_line(line))
    Jdb::printf("\n");
  return Jdb_module::done;
}

class Jdb_help_module : public Jdb_module
{
public:
  Jdb_help_module() : Jdb_module("GENERAL") {}

  Action_code action(int, void *&, char const *&, int &) override { return show_help(); }

  int num_cmds() const override { return 2; }

  Cmd const *cmds() const override
  {
    static Cmd const c[] = {
      {0, "h", "help", "", "h\tShow this help screen.", nullptr},
      {0, "?", nullptr, "", nullptr, nullptr},
    };
    return c;
  }
};

}

void Jdb_setup::help_module() { static Jdb_help_module m; }
