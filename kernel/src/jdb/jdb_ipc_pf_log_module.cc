// "I" and "P": IPC and page-fault logging on and off, to the console or
// into the trace buffer, with their restrictions. Both read one character
// at a time, so that each is seen before the next is read.

#include "jdb.h"
#include "jdb_setup.h"
#include "log_settings.h"
#include "string_buffer.h"

namespace {

void show_status(void (*show)(String_buffer *))
{
  char buf[256];
  String_buffer b(buf, sizeof(buf));
  show(&b);
  Jdb::printf("%s", buf);
}

// A small state machine: action() is entered again after each input, and args tells which variable
// was just filled. The path goes from _first to _second and then to _number or _range. For "Irt"
// and a number, _first is 'r', _second is 't', and the number ends up in ipc_thread with negate 0.
class Jdb_ipc_pf_log_module : public Jdb_module
{
public:
  Jdb_ipc_pf_log_module() : Jdb_module("MONITORING") {}

  Action_code action(int cmd, void *&args, char const *&fmt, int &) override
  {
    if (cmd > 1)
      return done;
    void (*const status)(String_buffer *) = cmd ? show_pf_log_status : show_ipc_log_status;
    // The common end of a command: echo the accepted character, or nothing for 0, then show the
    // settings now in force.
    auto done_with = [&](char echo) {
      if (echo)
        Jdb::echo_char(echo);
      Jdb::printf("\n");
      show_status(status);
      return done;
    };
    // Names the format and the destination of the next input. The destination must be one of the
    // static members, since the next call recognises its state by that address.
    auto more = [&](char const *f, void *buf) {
      fmt = f;
      args = buf;
      return more_input;
    };

    if (args == &_first)
      {
        char const c = _first;
        // A bare Return or blank changes nothing and only shows the status.
        if (c == '\r' || c == '\n' || c == ' ')
          return done_with(' ');
        // 'R' and 'S' exist for IPC only, 'r' for both commands; each needs a second character.
        if ((cmd == 0 && (c == 'R' || c == 'S')) || c == 'r')
          {
            Jdb::echo_char(c);
            return more("%C", &_second);
          }
        // '-' is mode 0, '+' mode 1 and '*' mode 2; -1 marks a character that is refused before
        // any setting changes.
        int const mode = c == '+' ? 1 : c == '*' ? 2 : c == '-' ? 0 : -1;
        if (mode < 0)
          return error;
        if (cmd)
          set_pf_logging(unsigned(mode));
        else
          set_ipc_logging(unsigned(mode));
        return done_with(c);
      }

    Log_settings &s = log_settings;
    if (args == &_second)
      {
        char const c = _second;
        // Here _first is 'R' or 'S', which take just a sign; the restrictions of 'r' follow below.
        if (cmd == 0 && _first != 'r')
          {
            if (c != '+' && c != '-')
              return error;
            if (_first == 'R')
              s.ipc_results = c == '+';
            else
              set_ipc_logging(c == '+' ? 3 : 0);
            return done_with(c);
          }
        switch (c)
          {
          case 't':
          case 'T':
            Jdb::printf(" restrict to thread");
            // Kept for the later call that receives the number, when only _second still tells
            // which letter was typed.
            _negate = c == 'T';
            return more(_negate ? "!=%x" : "==%x", &_number);
          case 'a':
          case 'A':
            if (cmd)
              return error;
            Jdb::printf(" restrict to task");
            _negate = c == 'A';
            return more(_negate ? "!=%3x" : "==%3x", &_number);
          case 's':
            if (cmd)
              return error;
            // Stays set until "Ir-" clears it, together with the thread and task restrictions.
            s.ipc_send_only = 1;
            return done_with(0);
          case 'x':
            if (!cmd)
              return error;
            Jdb::printf(" restrict to addr in ");
            return more("[%p-%p]", _range);
          case '-':
            if (cmd)
              {
                // Thread and address restrictions go together; the logging mode itself stays as it
                // is.
                s.pf_thread = s.pf_thread_negate = s.pf_low = s.pf_high = 0;
                Jdb::printf(" pagefault restrictions disabled");
              }
            else
              {
                s.ipc_thread = s.ipc_thread_negate = s.ipc_task = s.ipc_task_negate = 0;
                s.ipc_send_only = 0;
                Jdb::printf(" IPC logging restrictions disabled");
              }
            return done;
          default:
            return error;
          }
      }

    // A number or a range has arrived. Only "Prx" asks for a range, and the one number that "P"
    // takes is a thread, so cmd decides the next case.
    if (args == _range)
      {
        s.pf_low = _range[0];
        s.pf_high = _range[1];
      }
    else if (cmd)
      {
        s.pf_thread = _number;
        s.pf_thread_negate = _negate;
      }
    else if (_second == 't' || _second == 'T')
      {
        s.ipc_thread = _number;
        s.ipc_thread_negate = _negate;
      }
    else
      {
        // Thread and task share _number; what is left here is 'a' or 'A'.
        s.ipc_task = _number;
        s.ipc_task_negate = _negate;
      }
    return done_with(0);
  }

  int num_cmds() const override { return 2; }

  Cmd const *cmds() const override
  {
    static Cmd const c[] = {
      {0, "I", "I", "%C",
       "I{+|-|*|R{+|-}|T{+|-}}\ton/off/buffer ipc logging, on/off result, tracing\n"
       "IS{+|-}\tipc \e[1mwithout\e[m shortcut on/off\n"
       "Ir{t|T|a|A|s|-}\trestrict ipc log to (!)thread/(!)task/snd-only/clr",
       &_first},
      {1, "P", "P", "%C",
       "P{+|-|*}\ton/off/buffer pagefault logging\n"
       "Pr{t|T|x|-}\trestrict pagefault log to (!)thread/addr/clr",
       &_first},
    };
    return c;
  }

private:
  // Static because the static command table holds the address of _first, and because the values
  // have to last from one call of action() to the next.
  static char _first, _second;
  static Mword _number;
  static Mword _negate;
  static Mword _range[2];
};

char Jdb_ipc_pf_log_module::_first;
char Jdb_ipc_pf_log_module::_second;
Mword Jdb_ipc_pf_log_module::_number;
Mword Jdb_ipc_pf_log_module::_negate;
Mword Jdb_ipc_pf_log_module::_range[2];

}

void Jdb_setup::ipc_pf_log_module() { static Jdb_ipc_pf_log_module m; }
