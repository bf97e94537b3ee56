// The log events through the debugger object: programs find an event's
// entry type by its name, switch events on and off, and read the names
// of the table's records (object operations 3, 4 and 6; the object the
// request names is not used).

#include <string.h>
#include <zv/error_codes.h>

#include "jdb_kobject.h"
#include "jdb_kobject_handler.h"
#include "jdb_setup.h"
#include "log_event_table.h"

namespace {

enum : Mword { Op_find = 3, Op_switch = 4, Op_name = 6 };
enum : unsigned { Max_name = 31, Max_reply = 252 };

Zv::Msg_tag error(long code) { return Zv::Msg_tag(-code, 0, 0, 0); }

// The name from word 2 on, bounded by the words sent.
void name_of_request(Zv::Utcb const *u, unsigned words, char *buf)
{
  unsigned const room = (words - 2) * 4;
  unsigned const max = room < Max_name ? room : Max_name;
  char const *s = reinterpret_cast<char const *>(&u->values[2]);
  unsigned n = 0;
  while (n < max && s[n])
    {
      buf[n] = s[n];
      ++n;
    }
  buf[n] = 0;
}

class Jdb_log_event_handler : public Jdb_kobject_handler
{
public:
  int show_kobject(Kobject *, int) override { return 1; }

  bool handle_request(Kobject *, Zv::Msg_tag *reply, Zv::Utcb *u) override
  {
    unsigned const words = reply->words();
    Log_event_table const &t = log_event_table;
    char name[Max_name + 1];
    switch (u->values[0])
      {
      case Op_find:
        {
          unsigned const start = u->values[1] & 0xff;
          if (words < 3 || start >= t.size())
            {
              *reply = error(ZV_EINVAL);
              return true;
            }
          name_of_request(u, words, name);
          Log_event const *r = find_log_event(name, t.first + start);
          u->values[0] = r ? t.type_of(r) : ~Mword(0);
          *reply = Zv::Msg_tag(0, 1, 0, 0);
          return true;
        }
      case Op_switch:
        {
          if (words < 3)
            {
              *reply = error(ZV_EINVAL);
              return true;
            }
          name_of_request(u, words, name);
          bool const on = u->values[1];
          for (Log_event *r = find_log_event(name, t.first); r; r = find_log_event(name, r + 1))
            switch_log_event(r, on);
          *reply = Zv::Msg_tag(0);
          return true;
        }
      case Op_name:
        {
          unsigned const i = u->values[1] & 0xff;
          if (words != 2 || i >= t.size())
            {
              *reply = error(ZV_EINVAL);
              return true;
            }
          // The long name and the tag, each with its NUL.
          char const *n = t.first[i].name;
          unsigned len = strlen(n) + 1;
          len += strlen(n + len) + 1;
          if (len > Max_reply)
            len = Max_reply;
          char *dst = reinterpret_cast<char *>(u->values);
          memcpy(dst, n, len);
          dst[len - 1] = 0;
          *reply = Zv::Msg_tag(0, (len + 3) / 4, 0, 0);
          return true;
        }
      default:
        return false;
      }
  }
};

}

void Jdb_setup::log_event_handler()
{
  static Jdb_log_event_handler h;
  Jdb_kobject::register_handler(&h);
}
