// The thread lists: the threads of a CPU's ready queue ("lr", "lc") or
// all threads that exist ("lp"), one row each, sortable, from which a
// thread's control block opens; "threadlist" prints one for reports.

#include "jdb_thread_list.h"

#include "cpu.h"
#include "jdb.h"
#include "jdb_kobject.h"
#include "jdb_kobject_names.h"
#include "jdb_setup.h"
#include "jdb_tcb.h"
#include "jdb_thread_info.h"
#include "kernel_console.h"
#include "kip.h"
#include "kobject_dbg.h"
#include "proc.h"
#include "ready_queue.h"
#include "string_buffer.h"
#include "task.h"
#include "thread.h"
#include "timeout.h"

namespace {

// Indexed by sort_mode, so the order must match the cases in key() and the count the modulus in
// show().
char const *const sort_names[] = {"(unsorted)", "(prio-sorted)", "(tid-sorted)", "(space-sorted)"};

bool is_thread(Kobject *o) { return Jdb_tcb::to_thread(o); }

Thread *thread_of(Sched_context const *sc)
{ return sc ? static_cast<Thread *>(sc->context()) : nullptr; }

Ready_queue &rq(unsigned cpu) { return Sched_context::rq.cpu(cpu); }

// The range test comes first and keeps the shift within the CPU numbers.
bool online(unsigned cpu) { return cpu < Cpu_number::Max_cpus && (Cpu::online_mask() & (1UL << cpu)); }

}

constinit int Jdb_thread_list::sort_mode = 2;

// Each form takes five columns and rounds down: 1999 gives "   1m" (milliseconds), 1500000 gives "
// 1s".
void Jdb_thread_list::timeout_text(Signed64 r, char *buf, unsigned size)
{
  String_buffer b(buf, size);
  if (r < 0)
    b.printf(" over");
  else if (r > 99999999)
    b.printf(" >99s");
  else if (r >= 1000000)
    b.printf(" %3ds", int(r / 1000000));
  else if (r >= 1000)
    b.printf(" %3dm", int(r / 1000));
  else
    b.printf(" %3du", int(r));
}

// ---------------------------------------------------------------- walks

Thread *Jdb_thread_list::next(Thread *t) const
{
  // The present list is treated as a ring: after the last thread comes the first.
  if (_kind == 'p')
    {
      Kobject *n = Jdb_kobject::next(t, is_thread);
      return Jdb_tcb::to_thread(n ? n : Jdb_kobject::first(is_thread));
    }
  Ready_queue const &q = rq(_cpu);
  Sched_context const *sc = t->sched();
  unsigned const p = sc->prio();
  // Threads of one priority form a ring, so meeting the head again means that this level is
  // finished.
  if (Sched_context *n = Ready_queue::next(sc); n && n != q.head(p))
    return thread_of(n);
  // Goes down through the priorities and wraps from 0 to the highest; the last round comes back to
  // p itself. Adding Prios first keeps the unsigned sum from going below zero: with 256 levels, p
  // = 5 and i = 6 give 255.
  for (unsigned i = 1; i <= Ready_queue::Prios; ++i)
    {
      unsigned const l = (p + Ready_queue::Prios - i) % Ready_queue::Prios;
      if (Sched_context *h = q.head(l))
        return thread_of(h);
    }
  // Reached only when every level is empty; the thread is then its own successor.
  return t;
}

Thread *Jdb_thread_list::prev(Thread *t) const
{
  if (_kind == 'p')
    {
      Kobject *n = Jdb_kobject::prev(t, is_thread);
      // Before the first thread comes the last, which is found by walking the whole list.
      if (!n)
        for (Kobject *o = Jdb_kobject::first(is_thread); o; o = Jdb_kobject::next(o, is_thread))
          n = o;
      return Jdb_tcb::to_thread(n);
    }
  Ready_queue const &q = rq(_cpu);
  Sched_context const *sc = t->sched();
  unsigned const p = sc->prio();
  if (sc != q.head(p) && sc->in_ready_list())
    return thread_of(Ready_queue::prev(sc));
  // The reverse of next(): goes up through the priorities and takes the tail of the level found,
  // which is the ring predecessor of its head.
  for (unsigned i = 1; i <= Ready_queue::Prios; ++i)
    if (Sched_context *h = q.head((p + i) % Ready_queue::Prios))
      return thread_of(Ready_queue::prev(h));
  return t;
}

long Jdb_thread_list::key(Thread *t) const
{
  switch (sort_mode)
    {
    case 1: return long(t->sched()->prio());
    case 2: return long(t->Kobject::dbg_id());
    // A space without a registry entry has a negative ID, so its threads come last in the
    // descending order.
    default: return Dbg_registry::id_of_address(reinterpret_cast<Address>(t->space()));
    }
}

// The next (dir > 0) or previous thread of the sorted order, null at its
// end: descending keys, equal keys in list order.
Thread *Jdb_thread_list::sorted_step(Thread *t, int dir) const
{
  // Nothing is stored sorted; each step makes one pass over the list. With keys A5 B3 C5 D1 the
  // forward order is A, C, B, D: C follows A as an equal key found later, then come the largest
  // smaller keys.
  long const k = key(t);
  Thread *equal = nullptr, *best = nullptr;
  long best_key = 0;
  bool after = false;
  Thread *i = _start;
  for (unsigned n = 0; n < Max_walk; ++n)
    {
      long const ki = key(i);
      if (i == t)
        after = true;
      else if (dir > 0)
        {
          if (after && ki == k)
            return i;
          // The first of the largest smaller key.
          if (ki < k && (!best || ki > best_key))
            best = i, best_key = ki;
        }
      else
        {
          if (!after && ki == k)
            equal = i;
          // The last of the smallest larger key.
          if (ki > k && (!best || ki <= best_key))
            best = i, best_key = ki;
        }
      // The walk is complete when it returns to _start; Max_walk ends it should _start never come
      // round.
      if ((i = next(i)) == _start)
        break;
    }
  return equal ? equal : best;
}

bool Jdb_thread_list::step(int n, Thread **pos, void (Jdb_thread_list::*cb)(Thread *))
{
  Thread *t = *pos;
  int const dir = n < 0 ? -1 : 1;
  // Counts the moves really made; draw() derives its number of rows from it.
  _steps = 0;
  if (cb)
    (this->*cb)(t);
  // k runs towards n in either direction. With n = 0 only the callback for the starting row
  // happens.
  for (int k = 0; k != n && _steps < Max_walk; k += dir)
    {
      Thread *s;
      if (sort_mode)
        s = sorted_step(t, dir);
      else if (dir > 0)
        s = next(t) == _start ? nullptr : next(t);
      else
        s = t == _start ? nullptr : prev(t);
      if (!s)
        break;
      t = s;
      ++_steps;
      if (cb)
        (this->*cb)(t);
    }
  bool const moved = t != *pos;
  *pos = t;
  return moved;
}

// ---------------------------------------------------------------- rows

void Jdb_thread_list::print_row(Thread *t)
{
  Jdb::kernel_console()->poll_input();
  Jdb_kobject::print_uid(reinterpret_cast<Address>(t), 5);
  Jdb::printf(" %3u", t->home_cpu());
  if (t->cpu() == t->home_cpu())
    Jdb::printf("     ");
  else
    Jdb::printf(":%-3u ", t->cpu());

  if (Jdb_kobject_names const *n = Jdb_kobject_names::find(t))
    {
      unsigned const len = n->length();
      // The precision is the smaller of 15 and the stored length, so no more than the name itself
      // is read.
      Jdb::printf("%-*.*s", 15, int(len < 15 ? len : 15), n->name());
    }
  else
    Jdb::printf("%-15s", "-----");

  Jdb::printf("  %2lx ", static_cast<unsigned long>(t->sched()->prio()));
  long const sp = Dbg_registry::id_of_address(reinterpret_cast<Address>(t->space()));
  if (sp < 0)
    Jdb::printf(" ----- ");
  else
    Jdb::printf(" %5lx ", static_cast<unsigned long>(sp));

  char to[12] = "";
  // print_partner() puts one more character after its 5 columns; the other branches add blanks to
  // match, so the time-out column stays aligned.
  if (Jdb_thread_info::in_receive_wait(t))
    Jdb_thread_info::print_partner(t, 5);
  else if (t->state(false) & Thread_send_wait)
    {
      Jdb_thread_info::print_polled(t, 5);
      Jdb::printf(" ");
    }
  else
    Jdb::printf("      ");
  if (Jdb_thread_info::in_receive_wait(t) || (t->state(false) & Thread_send_wait))
    if (Timeout const *o = t->timeout(); o && o->is_set())
      timeout_text(Signed64(o->expiry() - Kip::k()->clock_us()), to, sizeof(to));
  Jdb::printf("%-6s", to);

  enum : unsigned { Columns = 54 };
  if (_dump)
    {
      Jdb_thread_info::print_state(t, 72);
      Jdb::printf("\n");
      return;
    }
  // The strict comparison keeps the difference above 0, which print_state() would take as "no
  // limit", and stops it from wrapping on a narrow screen.
  if (Columns < Jdb::screen_width)
    Jdb_thread_info::print_state(t, Jdb::screen_width - Columns);
  // Erases what a longer earlier row left behind.
  Jdb::printf("\e[K\n");
}

void Jdb_thread_list::print_header()
{
  Jdb::cursor(1, 1);
  Jdb::printf("%s   id  cpu    name             pr     sp  wait    to%s state\e[m\e[K",
              "\e[33;1m", "");
}

// ---------------------------------------------------------------- screen

void Jdb_thread_list::prepare(Thread *start)
{
  // A start thread that is not queued is entered into its home CPU's ready queue, so that the
  // ready-list walk has a place to start from and return to. Interrupts stay off while the queue
  // changes.
  Proc::Status s = Proc::cli_save();
  unsigned const h = start->home_cpu();
  if (!start->in_ready_list() && h < Cpu_number::Max_cpus && Per_cpu_data::valid(h))
    rq(h).enqueue(start->sched(), false);
  Proc::sti_restore(s);
  _start = start;
}

void Jdb_thread_list::to_top(Thread *t)
{
  // Going down a page and back up leaves the page full near the end of the list. With height 25
  // and 30 threads, row 28 moves down 1 to 29 and back 22 to 7, so rows 7 to 29 are shown.
  int const h = int(Jdb::screen_height);
  _top = t;
  step(h - 3, &_top);
  step(3 - h, &_top);
}

// If t is not on the page, the answer is the last row reached.
unsigned Jdb_thread_list::row_of(Thread *t)
{
  Thread *i = _top;
  unsigned const max = Jdb::screen_height - 3;
  for (unsigned r = 0; r < max; ++r)
    {
      if (i == t)
        return r;
      if (!step(1, &i))
        return r;
    }
  return max;
}

void Jdb_thread_list::draw()
{
  unsigned const h = Jdb::screen_height;
  Jdb::cursor(2, 1);
  Thread *i = _top;
  // h - 3 moves print up to h - 2 rows, which leaves one line for the header and one for the
  // status line.
  step(int(h) - 3, &i, &Jdb_thread_list::print_row);
  _rows = _steps + 1;
  for (unsigned r = _rows; r < h - 2; ++r)
    Jdb::printf("\e[K\n");
  Jdb::printf_statline(_kind == 'r' ? "ready list" : "present list", "<Space>=mode <CR>=select",
                       "%-15s", sort_names[sort_mode]);
}

Thread *Jdb_thread_list::at_row(unsigned y)
{
  Thread *t = _top;
  step(int(y), &t);
  return t;
}

void Jdb_thread_list::show(char kind, Thread *start)
{
  int const h = int(Jdb::screen_height);
  // prepare() must come before any walk, as step() measures the ends of the list from _start;
  // _kind must be set before to_top() too.
  prepare(start);
  _kind = kind;
  Jdb::clear_screen();
  print_header();
  to_top(start);
  unsigned y = row_of(start);

  for (bool redraw = true;;)
    {
      if (redraw)
        {
          draw();
          // The number of rows is known only after drawing, so a cursor row beyond the list is
          // pulled back here.
          if (y >= _rows)
            y = _rows - 1;
          redraw = false;
        }
      Jdb::cursor(y + 2, 6);
      int const key = Jdb::getchar();
      switch (key)
        {
        case 'k':
        case Jdb::Key_up:
          if (y)
            --y;
          else
            redraw = step(-1, &_top);
          break;
        case 'j':
        case Jdb::Key_down:
          if (y + 1 < _rows)
            ++y;
          else
            {
              Thread *old = _top;
              // Down h - 2 and back h - 3 scrolls by one row, but only if a row lies below the
              // page. At height 25 that is 23 down and 22 back; with just 22 rows below, _top ends
              // where it was.
              step(h - 2, &_top);
              step(3 - h, &_top);
              redraw = _top != old;
            }
          break;
        case 'K':
        case Jdb::Key_pgup:
          // When the page cannot move, the cursor goes to the top row instead.
          if (!(redraw = step(2 - h, &_top)))
            y = 0;
          break;
        case 'J':
        case Jdb::Key_pgdn:
          {
            Thread *old = _top;
            // The net move is h - 2 rows, one page; at the end of the list the way back leaves a
            // full page.
            step(2 * h - 5, &_top);
            step(3 - h, &_top);
            if (!(redraw = _top != old))
              y = _rows - 1;
            break;
          }
        case 'H':
        case Jdb::Key_home:
          // 9999 is beyond Max_walk, so the step runs until the list or the walk limit ends it.
          step(-9999, &_top);
          y = 0;
          redraw = true;
          break;
        case 'L':
        case Jdb::Key_end:
          step(9999, &_top);
          step(2 - h, &_top);
          y = Jdb::screen_height;
          redraw = true;
          break;
        case ' ':
          {
            // The thread under the cursor is fetched while the old order still holds, then found
            // again in the new one, so it stays selected.
            Thread *t = at_row(y);
            sort_mode = (sort_mode + 1) % 4;
            to_top(t);
            y = row_of(t);
            redraw = true;
            break;
          }
        case '\r':
        case '\n':
          // A result of 0 closes the list along with the thread view; Home gives 2 and returns
          // here, where the cleared screen needs its header again.
          if (!Jdb_tcb::show_thread(at_row(y), 1, false))
            return;
          print_header();
          redraw = true;
          break;
        default:
          if (Jdb::ends_viewer(key))
            return;
          break;
        }
    }
}

void Jdb_thread_list::dump(char kind, Thread *start)
{
  prepare(start);
  _kind = kind;
  _dump = true;
  Thread *t = start;
  // Goes back to the first row without output, then forward with the callback, which also prints
  // the row it starts from.
  step(-9999, &t);
  step(9999, &t, &Jdb_thread_list::print_row);
  _dump = false;
}

// -------------------------------------------------------------- commands

Jdb_module::Action_code Jdb_thread_list::action(int cmd, void *&args, char const *&fmt, int &)
{
  Thread *cur = Jdb::current_thread();
  if (args == &_cpu_arg)
    {
      // A negative number becomes a very large one and fails the range test in online().
      unsigned const c = unsigned(_cpu_arg);
      if (!online(c))
        Jdb::printf("\nCPU %u is not online!\n", c);
      else if (Thread *t = Jdb::entry_thread(c))
        {
          _cpu = c;
          show('r', t);
        }
      else
        Jdb::printf("\nCPU %u has not entered JDB\n", c);
      _cpu = 0;
      return done;
    }
  if (!cur)
    return done;
  if (cmd == 1)
    {
      // Any character other than 'r' dumps all threads.
      dump(_arg == 'r' ? 'r' : 'p', cur);
      return done;
    }
  switch (_arg)
    {
    case 'r':
    case 'p':
      show(_arg, cur);
      return done;
    case 'c':
      fmt = " cpu=%i\n";
      args = &_cpu_arg;
      return more_input;
    case 's':
      Jdb::execute_command("ls");
      return done;
    case 't':
      Jdb::execute_command("lt");
      return done;
    default:
      return done;
    }
}

void Jdb_setup::thread_list_module() { static Jdb_thread_list m; }
