// The timeouts armed on the boot CPU: "lt" shows them, with the thread
// that owns the timeslice, whose control block opens from the list;
// "timeoutsdump" prints them once for reports.

#include "jdb.h"
#include "jdb_kobject_names.h"
#include "jdb_setup.h"
#include "jdb_tcb.h"
#include "kernel_console.h"
#include "kip.h"
#include "ready_queue.h"
#include "string_buffer.h"
#include "thread.h"
#include "timeout_queue.h"

namespace {

// Both commands walk the queue through Iterator and print through print_entry(). No entry is kept
// between redraws: the viewer holds only indexes, and nth() finds an entry again by walking from
// the start.
class Jdb_timeout_list : public Jdb_module
{
public:
  Jdb_timeout_list() : Jdb_module("INFO") {}

  Action_code action(int cmd, void *&, char const *&, int &) override
  {
    if (cmd == 1)
      {
        print_header();
        for (Iterator i = begin(); i.t; i.advance())
          print_entry(i.t);
      }
    else
      show();
    return done;
  }

  int num_cmds() const override { return 2; }
  Cmd const *cmds() const override { return _cmds; }

private:
  // The timeouts of the boot CPU's queue, list by list.
  struct Iterator
  {
    Timeout_queue const *q;
    // Null once the lists are exhausted; the walks in this class test it as their end condition.
    Timeout *t;
    unsigned list;

    // Finds the first timeout in list l or a later one. The loop increments list once more after a
    // hit, so the decrement below brings it back: a hit in list 3 leaves the loop with 4 and is
    // stored as 3, and advance() then goes on from 4. With nothing found, t stays null.
    void first_from(unsigned l)
    {
      for (list = l, t = nullptr; list < Timeout_queue::Buckets && !t; ++list)
        t = q->first(list);
      --list;
    }
    void advance()
    {
      t = Timeout_queue::next(t);
      if (!t)
        first_from(list + 1);
    }
  };

  static Iterator begin()
  {
    Iterator i{&timeout_queue.cpu(Cpu_number::boot_cpu()), nullptr, 0};
    i.first_from(0);
    return i;
  }

  // Walks n steps from the first timeout. An n at or past the end gives an iterator whose t is
  // null.
  static Iterator nth(unsigned n)
  {
    Iterator i = begin();
    while (n-- && i.t)
      i.advance();
    return i;
  }

  static unsigned count()
  {
    unsigned n = 0;
    for (Iterator i = begin(); i.t; i.advance())
      ++n;
    return n;
  }

  // A timeslice timeout's owner: the boot CPU's kernel thread.
  static Thread *owner(Timeout const *t)
  {
    // A CPU's validity is tested before its per-CPU timeout is taken. A timeout that matches none
    // of them has no owner.
    for (unsigned n = 0; n < Cpu_number::Max_cpus; ++n)
      if (Per_cpu_data::valid(n) && timeslice_timeout.cpu(n) == t)
        return static_cast<Thread *>(Context::kernel_context(Cpu_number::boot_cpu()));
    return nullptr;
  }

  static bool is_timeslice(Timeout const *t)
  {
    for (unsigned n = 0; n < Cpu_number::Max_cpus; ++n)
      if (Per_cpu_data::valid(n) && timeslice_timeout.cpu(n) == t)
        return true;
    return false;
  }

  static void print_header()
  { Jdb::printf("%s  type           timeout    owner       name\e[m\e[K\n", "\e[33;1m"); }

  static void print_entry(Timeout *t)
  {
    Jdb::kernel_console()->poll_input();
    char owner_text[32];
    String_buffer o(owner_text, sizeof(owner_text));
    // Null for a timeout that is no CPU's timeslice timeout; such an entry shows its own address
    // in the owner column and gets no name.
    Thread *own = owner(t);
    char const *kind = "unkn";
    if (is_timeslice(t))
      {
        kind = "timeslice";
        if (own)
          o.printf("  %p", static_cast<void *>(own));
        else
          o.printf("destruct");
      }
    else
      o.printf("  0x%lx", static_cast<unsigned long>(reinterpret_cast<Address>(t)));

    Jdb::printf("  %-10s   ", kind);
    // The difference is read as signed, so that an expiry already past comes out negative instead
    // of huge: expiry 5000 at clock 7000 gives -2000 and prints "over".
    Signed64 const r = Signed64(t->expiry() - Kip::k()->clock_us());
    if (r < 0)
      Jdb::printf("   over     ");
    else
      {
        char left[12];
        String_buffer b(left, sizeof(left));
        // r is in microseconds and write_ns() takes nanoseconds, so 1500 is passed as 1500000.
        Jdb::write_ns(&b, r * 1000, false);
        Jdb::printf("%s", left);
      }
    Jdb_kobject_names const *n = own ? Jdb_kobject_names::find(own) : nullptr;
    Jdb::printf(" %s  %.*s\e[K\n", owner_text, n ? int(n->length()) : 0, n ? n->name() : "");
  }

  static void draw(unsigned top)
  {
    // Row 1 holds the header, so entries start on row 2. A screen of 25 rows shows 22 entries, on
    // rows 2 to 23.
    unsigned const page = Jdb::screen_height - 3;
    Jdb::cursor(2, 1);
    Iterator i = nth(top);
    unsigned r = 0;
    for (; r < page && i.t; ++r, i.advance())
      print_entry(i.t);
    // Blanks the rows below the last entry, which would otherwise keep text from an earlier,
    // fuller page.
    for (; r < page; ++r)
      Jdb::printf("\e[K\n");
    Jdb::printf_statline("timouts", "<CR>=select owner", "_");
  }

  // The selected entry has index top + y, where top is the index of the first entry on the page
  // and y the cursor's row within it. The number of timeouts is taken once on entry and bounds all
  // movement.
  static void show()
  {
    unsigned const n = count();
    unsigned const page = Jdb::screen_height - 3;
    Jdb::clear_screen();
    Jdb::cursor(1, 1);
    print_header();
    unsigned top = 0, y = 0;
    for (bool redraw = true;;)
      {
        if (redraw)
          draw(top);
        redraw = false;
        Jdb::cursor(y + 2, 1);
        int const key = Jdb::getchar();
        // Entries on the current page: with n = 30, page = 22 and top = 22 it is 8. An empty queue
        // gives shown = 0 and last = 0, so the key handling below needs no n - 1 that could wrap.
        unsigned const shown = n - top < page ? n - top : page;
        unsigned const last = n ? n - 1 : 0;
        switch (key)
          {
          case Jdb::Key_up:
            if (y)
              --y;
            else if (top)
              {
                --top;
                redraw = true;
              }
            break;
          case Jdb::Key_down:
            if (y + 1 < shown)
              ++y;
            else if (top + y < last)
              {
                ++top;
                redraw = true;
              }
            break;
          case Jdb::Key_pgup:
            if (top)
              {
                // The comparison keeps the unsigned subtraction from wrapping near the start of
                // the list.
                top = top > page ? top - page : 0;
                redraw = true;
              }
            else
              y = 0;
            break;
          case Jdb::Key_pgdn:
            // The new top is capped at the last entry: with n = 30 and page = 22 it goes 0, 22,
            // 29. When top can't move any more, the key puts the cursor on the last shown entry.
            if (unsigned t = top + page < last ? top + page : last; t != top)
              {
                top = t;
                y = 0;
                redraw = true;
              }
            else
              y = shown ? shown - 1 : 0;
            break;
          case Jdb::Key_home:
            top = y = 0;
            redraw = true;
            break;
          case Jdb::Key_end:
            top = last;
            y = 0;
            redraw = true;
            break;
          case '\r':
          case '\n':
            // The bound rejects Enter on an empty list, and an entry without an owner ignores the
            // key.
            if (Thread *t = top + y < n ? owner(nth(top + y).t) : nullptr)
              {
                if (!Jdb_tcb::show_thread(t, 1, false))
                  return;
                // draw() starts at row 2, so the header has to be printed again separately after
                // the thread view.
                Jdb::cursor(1, 1);
                print_header();
                redraw = true;
              }
            break;
          default:
            if (Jdb::ends_viewer(key))
              return;
            break;
          }
      }
  }

  Cmd const _cmds[2] = {
    {0, "lt", "timeouts", "", "lt\tshow enqueued timeouts", nullptr},
    {1, "", "timeoutsdump", "", nullptr, nullptr},
  };
};

}

// The module is constructed on the first call and stays; later calls change nothing.
void Jdb_setup::timeout_list_module() { static Jdb_timeout_list m; }
