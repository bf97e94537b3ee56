// "m": the mapping tree of a physical page frame - which task maps it at
// which address and depth - walked through the submaps of smaller pages;
// "dumpmapdbobjs": every kernel object with its capability slots.

#include "jdb.h"
#include "jdb_setup.h"
#include "kernel_console.h"
#include "mapdb.h"
#include "panic.h"
#include "proc.h"
#include "task.h"

namespace {

enum : int { Esc = 27 };

inline unsigned long ul(Mword v) { return v; }
inline unsigned long long ull(Unsigned64 v) { return v; }

// The page-number range of the database.
Treemap *top() { return Mapdb::mem()->treemap(); }
Mword frames_end() { return top()->base() + top()->pages(); }
bool valid_frame(Mword p) { return p < frames_end(); }

void print_task(Mem_space *s)
{ Jdb::printf("%lx", ul(s ? static_cast<Task *>(s)->dbg_id() : ~0UL)); }

// 0 free, 1 taken, 2 taken and invalidated.
unsigned lock_state(Mapdb_frame const *f)
{
  if (!kernel_running)
    return 0;
  Proc::Status s = Proc::cli_save();
  Mword const w = f->lock.word();
  Proc::sti_restore(s);
  return (w & 1) ? 2 : w ? 1 : 0;
}

class Jdb_mapdb_module : public Jdb_module
{
public:
  Jdb_mapdb_module() : Jdb_module("INFO") {}

  Action_code action(int cmd, void *&args, char const *&fmt, int &next_char) override;
  int num_cmds() const override { return 2; }

  Cmd const *cmds() const override
  {
    static Cmd const c[] = {
      {0, "m", "mapdb", "%C", "m[i]<pfn>\tshow [I/O] mapping database for PFN [port]", &_first},
      {1, "", "dumpmapdbobjs", "%20s", "dumpmapdbobjs\tDump complete object mapping database",
       _tag},
    };
    return c;
  }

private:
  static void show_frames();
  static bool print_tree(Treemap *t, Mword start, Mword p, unsigned b, unsigned indent,
                         unsigned &line);
  static bool next_line(unsigned &line, unsigned limit);

  static char _first;
  static Mword _frame;
  static char _tag[20];
};

char Jdb_mapdb_module::_first;
Mword Jdb_mapdb_module::_frame;
char Jdb_mapdb_module::_tag[20];

// Counts a line; at the end of a page asks for the next: false on escape.
bool Jdb_mapdb_module::next_line(unsigned &line, unsigned limit)
{
  if (++line < limit)
    return true;
  Jdb::printf(" any key for next page or <ESC>");
  Jdb::cursor(line, 33);
  int const c = Jdb::getchar();
  Jdb::printf("\r\e[K");
  if (c == Esc)
    return false;
  line = 3;
  Jdb::cursor(3, 1);
  return true;
}

// The tree of page p (counted inside t) of the map t whose first frame
// starts at the owner's page start (4 KB units). That start comes from the
// walk: the divided frame is the owner's or the mapping before the subtree
// node.
bool Jdb_mapdb_module::print_tree(Treemap *t, Mword start, Mword p, unsigned b, unsigned indent,
                                  unsigned &line)
{
  unsigned long long s = 1ULL << (t->page_shift() + b);
  unsigned k = 0;
  for (; s >= 1024; s /= 1024)
    ++k;
  Mword const f = p >> t->page_shift();
  Jdb::printf(" mapping tree for %hu%c-page %012llx of task ", static_cast<unsigned short>(s),
              "BKMGTPX"[k], ull(Unsigned64(start + (f << t->page_shift())) << b));
  print_task(t->owner());
  Mapdb_frame *fr = t->frame(f);
  Jdb::printf("\e[K\n frame number 0x%lx, header at %08lx, info: lock=%u\e[K\n", ul(f),
              ul(reinterpret_cast<Address>(fr)), lock_state(fr));
  line += 2;

  if (!fr->has_mappings())
    {
      Jdb::printf(" mapping tree empty\e[K\n");
      ++line;
      return true;
    }

  unsigned depth = 0, n = 1;
  Mapping const *before = nullptr;
  for (Mapping *m = fr->head; m; before = m, m = m->next(), ++n)
    {
      Jdb::kernel_console()->poll_input();
      if (Treemap *sub = m->submap())
        {
          unsigned const w = depth + indent;
          Jdb::printf("%*u: %lx  subtree@%08lx\e[K\n", w > 10 ? 0 : int(w), n,
                      ul(reinterpret_cast<Address>(m)), ul(reinterpret_cast<Address>(sub)));
          if (!next_line(line, Jdb::screen_height - 3))
            return false;
          Mword const divided = before ? before->page() << t->page_shift()
                                       : start + (f << t->page_shift());
          if (!print_tree(sub, divided, p & (t->frame_pages() - 1), b, depth + indent, line))
            return false;
          continue;
        }
      depth = m->depth();
      unsigned const w = indent + depth;
      Jdb::printf("%*u: %lx  va=%012llx  task=", w > 10 ? 0 : int(w), n,
                  ul(reinterpret_cast<Address>(m)),
                  ull(Unsigned64(m->page() << t->page_shift()) << b));
      print_task(m->space());
      if (depth)
        Jdb::printf("  depth=%u\e[K\n", depth);
      else
        Jdb::printf("  depth=root\e[K\n");
      if (!next_line(line, Jdb::screen_height))
        return false;
    }
  return true;
}

void Jdb_mapdb_module::show_frames()
{
  unsigned const h = Jdb::screen_height;
  Jdb::clear_screen();
  for (;;)
    {
      if (!valid_frame(_frame))
        _frame = 0;
      Jdb::cursor();
      Jdb::printf("%s %012llx\e[K\n\e[K\n", "Phys frame", ull(Unsigned64(_frame) << 12));
      unsigned line = 3;
      if (!print_tree(top(), top()->base(), _frame, 12, 1, line))
        return;
      for (; line < h; ++line)
        Jdb::printf("\e[K\n");
      Jdb::printf_statline("mapdb[m]", "n=next p=previous N=nextsuper P=prevsuper", "_");

      Mword const last = frames_end() - 1;
      for (bool redraw = false; !redraw;)
        {
          Jdb::cursor(h, 10);
          int const c = Jdb::getchar();
          redraw = true;
          switch (c)
            {
            case 'n': case Jdb::Key_down:
              _frame = valid_frame(_frame + 1) ? _frame + 1 : 0;
              break;
            case 'p': case Jdb::Key_up:
              _frame = valid_frame(_frame - 1) ? _frame - 1 : last;
              break;
            case 'N': case Jdb::Key_pgdn:
              {
                Mword const f = (_frame + 512) & ~Mword(511);
                _frame = valid_frame(f) ? f : 0;
                break;
              }
            case 'P': case Jdb::Key_pgup:
              {
                Mword const f = (_frame - 512) & ~Mword(511);
                _frame = valid_frame(f) ? f : last;
                break;
              }
            case ' ':
              break;
            case Esc:
              Jdb::clear_prompt_input();
              return;
            default:
              if (Jdb::set_next_command_key(c))
                return;
              redraw = false;
              break;
            }
        }
    }
}

Jdb_module::Action_code Jdb_mapdb_module::action(int cmd, void *&args, char const *&fmt,
                                                 int &next_char)
{
  if (cmd == 1)
    return done;

  if (args == &_first)
    {
      char const c = _first;
      if (c == 'm' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
        {
          fmt = " frame: %5x";
          args = &_frame;
          if (c == 'm')
            return more_input;
          next_char = static_cast<unsigned char>(c);
          return more_input_keep_char;
        }
      if (c != ' ' && c != '\r' && c != '\n')
        return done;
    }
  show_frames();
  return done;
}

}

void Jdb_setup::mapdb_module() { static Jdb_mapdb_module m; }
