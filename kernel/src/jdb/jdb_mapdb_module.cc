// "m": the mapping tree of a physical page frame - which task maps it at
// which address and depth - walked through the submaps of smaller pages;
// "dumpmapdbobjs": every kernel object with its capability slots.

#include "cap_page_dbg.h"
#include "jdb.h"
#include "jdb_kobject.h"
#include "jdb_kobject_handler.h"
#include "jdb_kobject_names.h"
#include "jdb_setup.h"
#include "string_buffer.h"
#include "kernel_console.h"
#include "mapdb.h"
#include "panic.h"
#include "proc.h"
#include "task.h"

namespace {

enum : int { Esc = 27 };

// Counts a line; at the end of a page asks for the next: false on escape.
bool next_line(unsigned &line, unsigned limit)
{
  // With a limit of 25, a count of 23 becomes 24 and output goes on; the next line makes it 25 and
  // brings the prompt.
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

inline unsigned long ul(Mword v) { return v; }
inline unsigned long long ull(Unsigned64 v) { return v; }

// The page-number range of the database.
Treemap *top() { return Mapdb::mem()->treemap(); }
Mword frames_end() { return top()->base() + top()->pages(); }
// Mword is unsigned, so stepping back from page 0 wraps to a huge number that fails this test too;
// the keys for the previous page rely on that to go round to the last frame.
bool valid_frame(Mword p) { return p < frames_end(); }

// A task's debug ID and, when it has one, its name.
void print_task(Mem_space *s)
{
  // A null space stays null through the cast and is printed as an ID of all ones, without a name.
  Task const *t = static_cast<Task *>(s);
  Jdb::printf("%lx", ul(t ? t->dbg_id() : ~0UL));
  if (Jdb_kobject_names const *n = t ? Jdb_kobject_names::find(t) : nullptr)
    Jdb::printf(" {%.*s}", int(n->length()), n->name());
}

// A capability slot that names an object, s its link word: where it is,
// in which task, with which rights.
void print_slot(Cap_link const *s)
{
  Cap_entry const *e = Cap_entry::of(const_cast<Cap_link *>(s));
  Address const at = reinterpret_cast<Address>(s);
  // The fallback for a slot whose page has no known owner: its position within its own 4 KB page,
  // with a space ID of all ones.
  Mword index = (at & 0xfff) / sizeof(Cap_entry);
  void const *owner = nullptr;
  Mword id = ~0UL;
  char name[22] = "";
  if (Cap_page_info::name_entry(reinterpret_cast<Address>(e), &index, &owner) && owner)
    {
      Task const *t = static_cast<Task const *>(static_cast<Mem_space const *>(owner));
      id = t->dbg_id();
      if (Jdb_kobject_names const *n = Jdb_kobject_names::find(t))
        String_buffer(name, sizeof(name)).printf("(%.*s)", int(n->length()), n->name());
    }
  // The word holds the object's address with two rights bits at its bottom, the flags hold the
  // remaining rights, and bit 2 is set in the printed rights in any case. A word of 0x1003 with
  // flags 0x10 prints rights=17 and obj=0x1000.
  Mword const w = e->word();
  Jdb::printf("%08lx[C:%lx]: space=D:%lx%.*s rights=%x flags=%lx obj=%p", ul(at), ul(index),
              ul(id), int(sizeof(name)), name, unsigned((w & 3) | (e->flags() & ~3U) | 4),
              ul(e->flags()), reinterpret_cast<void *>(w & ~Mword(3)));
}

// 0 free, 1 taken, 2 taken and invalidated.
unsigned lock_state(Mapdb_frame const *f)
{
  if (!kernel_running)
    return 0;
  Proc::Status s = Proc::cli_save();
  // The word is read once and both tests use that copy, so the answer fits one moment even if the
  // lock changes: 0 gives 0, 0x1000 gives 1 and 0x1001 gives 2.
  Mword const w = f->lock.word();
  Proc::sti_restore(s);
  return (w & 1) ? 2 : w ? 1 : 0;
}

// The key "m" of the object viewer: every capability slot through which
// an object is mapped.
class Jdb_mapdb_handler : public Jdb_kobject_handler
{
public:
  int show_kobject(Kobject *, int) override { return 1; }
  char const *help_text(Kobject *) override { return "m=mappings"; }

  bool handle_key(Kobject *o, int key) override
  {
    if (key != 'm')
      return false;
    show_mappings(o);
    // The output stays until a key is pressed, because a true result makes a viewer such as the
    // object-space table redraw the screen.
    Jdb::master_getchar();
    return true;
  }

private:
  static void show_mappings(Kobject *o);
};

void Jdb_mapdb_handler::show_mappings(Kobject *o)
{
  Jdb::printf("\r");
  Jdb::print_dash_line();
  Jdb::printf("\n");
  // A null object ends in the message below with frame number 0; this check has to come before the
  // debug ID is read through o.
  Cap_list *caps = o ? o->mapping_anchor() : nullptr;
  if (!caps || caps->empty())
    {
      Jdb::printf(" no mapping tree registered for frame number 0x%lx\e[K\n",
                  ul(reinterpret_cast<Address>(o)));
      Jdb::print_dash_line();
      return;
    }
  Jdb::printf(" mapping tree for object D:%lx (%p) ref_cnt=%ld\e[K\n", ul(o->dbg_id()),
              static_cast<void *>(o), long(caps->count()));
  unsigned line = 3;
  for (Cap_link const *l = caps->first(); l; l = l->next)
    {
      Jdb::kernel_console()->poll_input();
      Jdb::printf("  ");
      print_slot(l);
      Jdb::printf("\e[K\n");
      // Escape ends the listing at once, without the closing dash line.
      if (!next_line(line, Jdb::screen_height))
        return;
    }
  Jdb::print_dash_line();
}

// Every kernel object with the slots that map it, between markers, for
// tools that read the console; compressed when a gzip console is there.
void dump_objects(char const *tag)
{
  Kernel_console *cons = Jdb::kernel_console();
  // The dump goes to the UART console alone, so without one there is nothing to do. The return
  // comes before the console states are saved, so nothing has to be restored.
  if (!cons->find_console(Console::Uart))
    return;
  bool const gzip = cons->find_console(Console::Gzip);
  Mword states[Mux_console::Max_consoles];
  // The exclusive modes below change which consoles are active; the saved states bring back the
  // old selection at the end of the dump.
  cons->save_states(states);
  cons->start_exclusive(Console::Uart);
  unsigned const len = tag ? __builtin_strlen(tag) : 0;
  Jdb::printf("\n@@ IntrospectionTesting @< BLOCK DUMP\ndump format version number: 0\n"
              "user space tag:%s%.*s%s", len ? " " : "", int(len), len ? tag : "",
              gzip ? "" : "\n");
  // The switch to the gzip console comes after the opening marker, and the switch back before the
  // closing one, so a reading tool finds both markers as plain text around the compressed part.
  if (gzip)
    cons->start_exclusive(Console::Gzip);
  for (Kobject *o = Jdb_kobject::first(nullptr); o; o = Jdb_kobject::next(o, nullptr))
    {
      char line[131];
      // The buffer starts as an empty string, so the line below prints properly even if nothing is
      // written to it.
      line[0] = 0;
      String_buffer b(line, sizeof(line));
      Jdb_kobject::print_obj(&b, nullptr, false, o);
      Jdb::printf("%.*s ref_cnt=%ld\n", int(sizeof(line)), line,
                  long(o->mapping_anchor()->count()));
      for (Cap_link const *l = o->mapping_anchor()->first(); l; l = l->next)
        {
          Jdb::printf("\t");
          print_slot(l);
          Jdb::printf("\n");
        }
    }
  if (gzip)
    cons->start_exclusive(Console::Uart);
  Jdb::printf("@@ IntrospectionTesting BLOCK >@\n");
  cons->restore_states(states);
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

  // These are the parser's buffers. The action compares args with their addresses to see which
  // parsing pass has just ended, so they must keep fixed addresses between the calls.
  static char _first;
  // It keeps its value between commands: "m" followed by a space or Return shows the frame viewed
  // last.
  static Mword _frame;
  static char _tag[20];
};

char Jdb_mapdb_module::_first;
Mword Jdb_mapdb_module::_frame;
char Jdb_mapdb_module::_tag[20];

// The tree of page p (counted inside t) of the map t whose first frame
// starts at the owner's page start (4 KB units). That start comes from the
// walk: the divided frame is the owner's or the mapping before the subtree
// node.
bool Jdb_mapdb_module::print_tree(Treemap *t, Mword start, Mword p, unsigned b, unsigned indent,
                                  unsigned &line)
{
  // The unit of page numbers is 2^b bytes, and a frame of this map covers 2^page_shift of them.
  // With b = 12, a shift of 0 gives 4096 bytes, shown as 4K, and a shift of 9 gives 2M.
  unsigned long long s = 1ULL << (t->page_shift() + b);
  unsigned k = 0;
  for (; s >= 1024; s /= 1024)
    ++k;
  // The upper bits of p choose the frame in this map and the lower ones the page inside it. With a
  // shift of 9, p = 0x205 is frame 1, and page 5 is left for a submap.
  Mword const f = p >> t->page_shift();
  Jdb::printf(" mapping tree for %hu%c-page %012llx of task ", static_cast<unsigned short>(s),
              "BKMGTPX"[k], ull(Unsigned64(start + (f << t->page_shift())) << b));
  print_task(t->owner());
  Mapdb_frame *fr = t->frame(f);
  Jdb::printf("\e[K\n frame number 0x%lx, header at %08lx, info: lock=%u\e[K\n", ul(f),
              ul(reinterpret_cast<Address>(fr)), lock_state(fr));
  // The two header lines are counted without asking for a new page; the caller has to leave room
  // for them.
  line += 2;

  if (!fr->has_mappings())
    {
      Jdb::printf(" mapping tree empty\e[K\n");
      ++line;
      return true;
    }

  // The depth outlives each step on purpose: a subtree node has no depth of its own here and is
  // indented like the mapping before it. n numbers the nodes and the mappings together, from 1.
  unsigned depth = 0, n = 1;
  Mapping const *before = nullptr;
  for (Mapping *m = fr->head; m; before = m, m = m->next(), ++n)
    {
      Jdb::kernel_console()->poll_input();
      // An entry of the list is either a mapping or a node that leads to a map of smaller pages; a
      // node has no address or task to print.
      if (Treemap *sub = m->submap())
        {
          unsigned const w = depth + indent;
          Jdb::printf("%*u: %lx  subtree@%08lx\e[K\n", w > 10 ? 0 : int(w), n,
                      ul(reinterpret_cast<Address>(m)), ul(reinterpret_cast<Address>(sub)));
          // The limit is three lines lower than for a mapping, because the nested call can print
          // two header lines and the "empty" line before it checks the page again.
          if (!next_line(line, Jdb::screen_height - 3))
            return false;
          // The smaller pages lie inside the mapping just before the node, so its page gives their
          // start. If the node comes first, the owner's own frame is the one divided.
          Mword const divided = before ? before->page() << t->page_shift()
                                       : start + (f << t->page_shift());
          // Only the offset within the frame is passed down, which needs frame_pages() to be a
          // power of two. An escape inside the subtree returns false through all the levels and
          // ends the whole walk.
          if (!print_tree(sub, divided, p & (t->frame_pages() - 1), b, depth + indent, line))
            return false;
          continue;
        }
      depth = m->depth();
      unsigned const w = indent + depth;
      // The page is widened to 64 bits before the last shift, so that an address above 4 GB keeps
      // its upper bits even where Mword has 32.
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
      // The number may have been typed by the user, so one beyond the database falls back to frame
      // 0 before the tree is looked up.
      if (!valid_frame(_frame))
        _frame = 0;
      Jdb::cursor();
      Jdb::printf("%s %012llx\e[K\n\e[K\n", "Phys frame", ull(Unsigned64(_frame) << 12));
      unsigned line = 3;
      // False means that the user left at a page prompt, which leaves the viewer as well.
      if (!print_tree(top(), top()->base(), _frame, 12, 1, line))
        return;
      // The screen is cleared only once, before the loop; blanking the rest removes what a longer
      // tree of the previous frame left behind.
      for (; line < h; ++line)
        Jdb::printf("\e[K\n");
      Jdb::printf_statline("mapdb[m]", "n=next p=previous N=nextsuper P=prevsuper", "_");

      Mword const last = frames_end() - 1;
      for (bool redraw = false; !redraw;)
        {
          Jdb::cursor(h, 10);
          int const c = Jdb::getchar();
          // Keys that are handled redraw by default; only an unknown key turns this off again and
          // waits for the next one.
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
                // Goes to the start of the next group of 512 pages, 2 MB of 4 KB pages: from 0x205
                // the sum is 0x405, rounded down to 0x400. Past the end it starts again at 0.
                Mword const f = (_frame + 512) & ~Mword(511);
                _frame = valid_frame(f) ? f : 0;
                break;
              }
            case 'P': case Jdb::Key_pgup:
              {
                // From 0x405 this gives 0x200. Below 512 the subtraction wraps round, the result
                // is no valid frame, and the last one is shown.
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
              // A key that is accepted as the next debugger command closes the viewer, so that the
              // command can run.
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
    {
      dump_objects(_tag[0] ? _tag : nullptr);
      return done;
    }

  // The first pass has read a single character. A hex digit already belongs to the frame number,
  // so it is handed back through next_char and parsed again: for "m1a" the 1 returns and the
  // number becomes 0x1a. After an "m" the number starts afresh. The second pass arrives with args
  // at _frame and goes straight to the viewer.
  if (args == &_first)
    {
      char const c = _first;
      if (c == 'm' || Jdb::is_hex(c))
        {
          fmt = " frame: %5x";
          args = &_frame;
          if (c == 'm')
            return more_input;
          next_char = static_cast<unsigned char>(c);
          return more_input_keep_char;
        }
      // A space or Return asks for no new number and shows the current frame; other characters end
      // the command.
      if (c != ' ' && c != '\r' && c != '\n')
        return done;
    }
  show_frames();
  return done;
}

}

void Jdb_setup::mapdb_module() { static Jdb_mapdb_module m; }

void Jdb_setup::mapdb_handler()
{
  // The registration keeps the handler's address, so the object has to outlive this call.
  static Jdb_mapdb_handler h;
  Jdb_kobject::register_handler(&h);
}
