/*
 * Shows a thread's control block on the debugger screen and lets the user move through its kernel
 * stack. Thread views asked for by a command or by the object viewer go through show_thread(),
 * which sets up the shared stack view, draws header, registers and stack, and then loops on keys
 * unless it is dumping. A key is offered first to the object under the stack cursor, then to the
 * stack view, and last to the viewer itself. tcb_module() hooks the handler, the prompt extension
 * and the entry notifier into the debugger.
 */
#include "jdb_tcb.h"

#include "jdb.h"
#include "jdb_kobject.h"
#include "jdb_kobject_names.h"
#include "jdb_prompt_ext.h"
#include "jdb_setup.h"
#include "jdb_stack_view.h"
#include "jdb_thread_info.h"
#include "kip.h"
#include "kobject_dbg.h"
#include "push_console.h"
#include "string_buffer.h"
#include "task.h"
#include "thread.h"
#include "timeout.h"

constinit bool Jdb_tcb::show_on_entry = false;

namespace {

enum : Mword { Hyp_mode = 0x1a };

constinit Jdb_stack_view stack_view;

// Gives every value the type that the %lx conversions expect, whatever type Mword is.
unsigned long ul(Mword v) { return static_cast<unsigned long>(v); }

// A word of kernel memory; false where the kernel's table maps none.
bool kernel_word(Address a, Mword *v)
{ return Jdb::peek_task(Jdb_address{Jdb_address::Kernel, a}, v, sizeof(*v)) == 0; }

// Null for a thread without an address space, so callers must test the result.
Task *task_of_thread(Thread const *t)
{
  Mem_space *s = t->space();
  return s ? Task::of(s) : nullptr;
}

// The time from now to an expiry in microseconds, rendered.
void print_remaining(Unsigned64 expiry, char const *fmt)
{
  char buf[32] = "over";
  // The unsigned difference is read as signed, so a passed expiry turns negative and buf keeps
  // "over": expiry 100 at clock 150 gives -50.
  Signed64 const r = Signed64(expiry - Kip::k()->clock_us());
  if (r >= 0)
    {
      String_buffer b(buf, sizeof(buf));
      Jdb::write_ns(&b, r * 1000, false);
    }
  Jdb::printf(fmt, buf);
}

// Prints the slot number alone when the thread has no space, the index is out of range or the slot
// is not valid. The range test must come before the entry lookup.
void print_cap(Thread const *t, Mword index)
{
  Mem_space *s = t->space();
  Cap_entry const *e = s && index < Obj_space::Index_limit ? Task::of(s)->obj_space()->entry(index)
                                                           : nullptr;
  if (!e || !e->valid())
    {
      Jdb::printf("[C:%4lx]       ", ul(index));
      return;
    }
  // The entry word carries rights beside the object's address, so they are masked off before the
  // registry is asked. A negative ID means that the registry has no entry for the address, and the
  // raw pointer is printed.
  Address const obj = e->word() & ~Mword(Cap_entry::Rights_mask);
  long const id = Dbg_registry::id_of_address(obj);
  if (id < 0)
    Jdb::printf("[C:%4lx] NOB: %p\n", ul(index), reinterpret_cast<void *>(obj));
  else
    Jdb::printf("[C:%4lx] D:%4lx", ul(index), static_cast<unsigned long>(id));
}

// buf must hold six characters: five letters and the terminator. A capital stands for a set flag,
// so F_fpu_user and F_irqs alone give "FuepI".
void print_vcpu_flags(Unsigned16 f, char *buf)
{
  typedef Zv::Vcpu_state V;
  buf[0] = f & V::F_fpu_user ? 'F' : 'f';
  buf[1] = f & V::F_user_mode ? 'U' : 'u';
  buf[2] = f & V::F_exceptions ? 'E' : 'e';
  buf[3] = f & V::F_page_faults ? 'P' : 'p';
  buf[4] = f & V::F_irqs ? 'I' : 'i';
  buf[5] = 0;
}

// Leaves the line open after r12, so that the caller can append the remaining registers to it.
void print_regs13(Mword const *r)
{
  Jdb::printf(" r0 %08lx %08lx %08lx %08lx\n r4 %08lx %08lx %08lx %08lx\n"
              " r8 %08lx %08lx %08lx %08lx\nr12 %08lx ",
              ul(r[0]), ul(r[1]), ul(r[2]), ul(r[3]), ul(r[4]), ul(r[5]), ul(r[6]), ul(r[7]),
              ul(r[8]), ul(r[9]), ul(r[10]), ul(r[11]), ul(r[12]));
}

void print_header(Thread *t)
{
  Jdb::printf("thread  : ");
  Jdb_kobject::print_uid(reinterpret_cast<Address>(t), 3);
  Jdb::printf(" <%p> ", static_cast<void *>(t));
  Jdb::printf("\tCPU: %u:%u ", t->home_cpu(), t->cpu());
  Jdb::printf("\tprio: %02x\n", t->sched()->prio());

  Jdb::printf("state   : %03lx ", ul(t->state(false)));
  Jdb_thread_info::print_state(t, 119);

  Jdb::printf("\nwait for: ");
  if (!t->rcv_partner())
    Jdb::printf("---  ");
  else
    Jdb_thread_info::print_partner(t, 4);
  Jdb::printf("\tpolling: ");
  Jdb_thread_info::print_polled(t, 3);
  Jdb::printf("\trcv descr: ");
  Mword descr;
  // The descriptor is the fifth word of the receive registers. Reading it through kernel_word()
  // turns an unmapped pointer into a blank field, and descr is used only after a successful read.
  if (Jdb_thread_info::in_receive_wait(t) && t->rcv_regs()
      && kernel_word(reinterpret_cast<Address>(t->rcv_regs()) + 4 * sizeof(Mword), &descr))
    Jdb::printf("%08lx", ul(descr));
  else
    Jdb::printf("        ");

  Jdb::printf("\t\t\ttimeout  : ");
  if (Timeout const *to = t->timeout(); to && to->is_set())
    print_remaining(to->expiry(), "%-13s");

  char buf[32];
  String_buffer b(buf, sizeof(buf));
  // write_ns() takes nanoseconds, hence the factor 1000 on the microseconds consumed.
  Jdb::write_ns(&b, Signed64(t->consumed_time() * 1000), false);
  Jdb::printf("\ncpu time: %-13s", buf);
  Jdb::printf("\t\ttimeslice: %llu us\npager\t: ",
              static_cast<unsigned long long>(t->sched()->left()));
  print_cap(t, t->pager());
  Jdb::printf("\ttask     : ");
  if (Jdb_tcb::in_kernel_task(t))
    Jdb::printf(" kernel        ");
  else
    {
      Task *k = task_of_thread(t);
      Jdb::printf("D:%4lx         ", k ? ul(k->dbg_id()) : 0UL);
    }
  Jdb::printf("\nexc-hndl: ");
  print_cap(t, t->exc_handler());
  Jdb::printf("\tUTCB     : %08lx/%08lx\n", ul(t->utcb_kernel()), ul(t->utcb_user()));

  Jdb::printf("vCPU    : ");
  Zv::Vcpu_state v;
  if (!Jdb_thread_info::vcpu_state(t, &v))
    {
      // Fills two rows, as the full vCPU output below does, so the header keeps its height.
      Jdb::printf("---\nvCPU    : ---\n");
      return;
    }
  Mem_space *us = t->vcpu_user_space();
  Jdb::printf("%08lx/%08lx S=", ul(t->vcpu_state()), ul(t->vcpu_state_user()));
  Jdb::printf("D:%4lx         ", us ? ul(Task::of(us)->dbg_id()) : 0UL);
  Jdb::printf("\n");
  char c[6], s[6];
  print_vcpu_flags(v.state, c);
  print_vcpu_flags(v.saved_state, s);
  Jdb::printf("vCPU    : c=%s s=%s sf=%c e-ip=%08lx e-sp=%08lx\n", c, s,
              v.sticky & Zv::Vcpu_state::S_irq_pending ? 'P' : '-', ul(v.entry_ip),
              ul(v.kernel_sp));
}

// Takes the registers from one of three places: the debugger entry frame for the current thread if
// it entered the debugger, only the kernel stack pointer for other threads of the kernel task, and
// the kernel entry frame for the rest.
void print_regs(Thread *t, bool dump)
{
  unsigned cpu;
  // cpu gets a value only when is_entry_thread() answers true, so the entry frame can be looked up
  // only inside this branch.
  if (t == Jdb::current_thread() && Jdb_tcb::is_entry_thread(t, &cpu))
    {
      Jdb_entry_frame const *f = Jdb::entry_frame(cpu);
      // A dump simply continues after the header; only the screen view puts the registers at a
      // fixed row.
      if (!dump)
        Jdb::cursor(11, 1);
      // The low five bits of psr are the processor mode: 0x1da & 0x1f is 0x1a, Hyp mode, printed
      // as "kernel". Every other mode prints as "user".
      Jdb::printf("Regs (before debug entry from %s mode):\n",
                  (f->psr & 0x1f) == Hyp_mode ? "kernel" : "user");
      print_regs13(f->r);
      Jdb::printf("%08lx %08lx %s%08lx\e[m\npsr=%08lx tpidr: urw=%08lx uro=%08lx\n", ul(f->usp),
                  ul(f->ulr), "\e[36;1m", ul(f->pc), ul(f->psr), ul(t->tpidrurw()),
                  ul(t->tpidruro()));
      return;
    }
  if (Jdb_tcb::in_kernel_task(t))
    {
      if (!dump)
        Jdb::cursor(15, 1);
      Jdb::printf("kernel SP=%08lx", ul(t->kernel_sp()));
      return;
    }
  Kernel_entry_frame const *f = t->regs();
  if (!dump)
    Jdb::cursor(11, 1);
  Jdb::printf("PC=%s%08lx\e[m USP=%08lx\n", "\e[33;1m", ul(f->pc), ul(f->usp));
  print_regs13(f->r);
  Jdb::printf("%08lx %08lx %08lx\n", ul(f->ulr), ul(f->klr), ul(f->pc));
  Jdb::printf("\n");
}

void draw(Thread *t, bool dump)
{
  print_header(t);
  print_regs(t, dump);
  stack_view.draw(dump);
}

// The thread's name before the prompt; the entry thread becomes the
// current one.
class Jdb_thread_prompt_ext : public Jdb_prompt_ext
{
public:
  void ext() override
  {
    Thread *t = Jdb::current_thread();
    // Nothing is printed without a current thread or without a name; a name is padded or cut to 16
    // columns.
    if (char const *n = t ? Jdb_kobject_names::name_of(t) : nullptr)
      Jdb::printf("[%*.*s] ", 16, 16, n);
  }
  void update() override { Jdb::set_current_thread(Jdb::entry_thread()); }
};

// Queues "t " as if it had been typed. The blank is the character for which action() shows the
// current thread.
void entry_notifier()
{
  if (!Jdb_tcb::show_on_entry)
    return;
  Jdb::push_console()->push('t');
  Jdb::push_console()->push(' ');
}

}

// Both commands read one character into _first through "%C"; the leading 0 and 1 are the cmd
// values that action() receives.
Jdb_tcb::Jdb_tcb()
: Jdb_module("INFO"), Jdb_kobject_handler(&Thread::Type),
  _cmds{{0, "t", "tcb", "%C",
         "t[<threadid>]\tshow current/given thread control block (TCB)\n"
         "t{+|-}\tshow current thread control block at every JDB entry\n",
         &_first},
        {1, "", "tcbdump", "%C", nullptr, &_first}}
{}

// Null gives null, so the result of a failed object lookup can be passed straight in.
Thread *Jdb_tcb::to_thread(Kobject *o) { return o ? dyn_cast<Thread>(o) : nullptr; }

// Writes *cpu only on a match; without one the caller's variable stays as it was.
bool Jdb_tcb::is_entry_thread(Thread const *t, unsigned *cpu)
{
  for (unsigned n = 0; n < Cpu_number::Max_cpus; ++n)
    if (Jdb::entry_thread(n) == t)
      {
        if (cpu)
          *cpu = n;
        return true;
      }
  return false;
}

bool Jdb_tcb::is_kernel_thread(Thread const *t)
{
  unsigned const h = t->home_cpu();
  // The home CPU is checked first, so kernel_context() is asked only for a CPU that has per-CPU
  // data.
  return Per_cpu_data::valid(h) && Context::kernel_context(h) == t;
}

bool Jdb_tcb::in_kernel_task(Thread const *t) { return t->space() == Thread::kernel_space(); }

int Jdb_tcb::show_thread(Thread *t, int level, bool dump)
{
  if (!t)
    t = Jdb::current_thread();
  if (!t)
    return 0;

  // Level 0 clears the screen even for a dump; a nested view clears it only when it is
  // interactive.
  if (level == 0)
    Jdb::clear_screen(1);
  else if (!dump)
    Jdb::clear_screen(0);

  bool const current = t == Jdb::current_thread();
  unsigned cpu;
  // The current thread, if it entered the debugger, has its stack shown from the entry frame; any
  // other thread from its kernel_sp().
  Address const sp = current && is_entry_thread(t, &cpu)
                     ? reinterpret_cast<Address>(Jdb::entry_frame(cpu)) : t->kernel_sp();
  stack_view.init(sp, current);
  draw(t, dump);
  // A dump ends here and so never waits for a key.
  if (dump)
    return 0;

  for (;;)
    {
      stack_view.draw_cursor(true);
      int const key = Jdb::getchar();
      stack_view.draw_cursor(false);
      Jdb::cursor(Jdb::screen_height, 6);

      // At level 0 there is no outer view to return to, so Home goes on to the handlers below.
      if (key == Jdb::Key_home && level > 0)
        return 2;

      Mword v;
      // If the word under the cursor leads to an object, that object sees the key before the stack
      // view does. Once it has handled the key, the whole screen is drawn anew, since the handler
      // may have written over it.
      if (stack_view.cursor_word(&v))
        if (Kobject *o = Jdb_kobject::object_at(v))
          {
            Jdb::cursor(3, 1);
            if (Jdb_kobject::handle_key(o, key))
              {
                Jdb::clear_screen(0);
                draw(t, false);
                continue;
              }
          }

      bool redraw = false;
      if (stack_view.handle_key(key, &redraw))
        {
          if (redraw)
            stack_view.draw(false);
          continue;
        }

      switch (key)
        {
        // Swallowed here so that these keys do not reach ends_viewer(); the break leaves only the
        // switch, and the loop goes on.
        case 'u':
        case ' ':
          break;
        case 'C':
          stack_view.toggle_colours();
          stack_view.draw(false);
          break;
        case '\t':
          stack_view.draw(false);
          break;
        default:
          if (Jdb::ends_viewer(key))
            return 0;
          break;
        }
    }
}

// Runs once per input step and tells the steps apart by args. For "ta", the first call finds 'a'
// in _first and asks for an address; the second arrives with args at _addr and _first still 'a',
// and shows the thread.
Jdb_module::Action_code Jdb_tcb::action(int cmd, void *&args, char const *&fmt, int &next_char)
{
  if (args == &_addr)
    {
      // "ta": the thread at an address; "t?": whose block an address is in.
      if (_first == 'a')
        {
          if (Thread *t = to_thread(Jdb_kobject::object_at(_addr)))
            show_thread(t, 0, false);
          else
            Jdb::printf("\nNot a thread");
        }
      else
        {
          // Rounding down to the block size gives the start of the block: with 4 KB blocks,
          // 0xf0012a34 becomes 0xf0012000.
          Jdb_kobject::print_uid(_addr & ~Address(Jdb_stack_view::Block_size - 1), 3);
          Jdb::printf("\n");
        }
      return done;
    }
  if (args == &_obj)
    {
      Thread *t = to_thread(_obj);
      if (cmd == 1)
        {
          // Level 1 keeps the dump from clearing the screen. Objects that are not threads are
          // passed over silently.
          if (t)
            show_thread(t, 1, true);
        }
      else if (t)
        show_thread(t, 0, false);
      else
        Jdb::printf("\nNot a thread");
      return done;
    }

  char const c = _first;
  // Only "t" has these special characters; for "tcbdump" the first character always belongs to the
  // object.
  if (cmd == 0)
    switch (c)
      {
      case '\r':
      case '\n':
      case ' ':
        show_thread(nullptr, 0, false);
        return done;
      case '+':
      case '-':
        Jdb::printf("%c\n", c);
        show_on_entry = c == '+';
        return done;
      case 'a':
      case '?':
        Jdb::echo_char(c);
        fmt = c == 'a' ? " tcb=%x => " : " addr=%08lx => ";
        args = &_addr;
        return more_input;
      default:
        break;
      }
  // Any other character begins a kernel object.
  next_char = static_cast<unsigned char>(c);
  // The character already read goes back through next_char, so "%q" sees the object's text from
  // its beginning.
  fmt = "%q";
  args = &_obj;
  return more_input_keep_char;
}

// Home in the nested view (2) becomes 1; any other ending, or an object that is not a thread,
// gives 0.
int Jdb_tcb::show_kobject(Kobject *o, int level)
{
  Thread *t = to_thread(o);
  return t && show_thread(t, level, false) ? 1 : 0;
}

void Jdb_tcb::show_kobject_short(String_buffer *b, Kobject *o, bool)
{
  Thread *t = to_thread(o);
  if (!t)
    return;
  if (is_kernel_thread(t))
    b->printf(" {KERNEL}");
  b->printf(" C=%u", t->home_cpu());
  // The present CPU appears only when it differs from the home CPU: " C=0:1" is a thread at home
  // on 0 and now on 1.
  if (t->cpu() != t->home_cpu())
    b->printf(":%u", t->cpu());
  char const *cur = is_entry_thread(t) ? " \e[32mcur\e[m" : "";
  if (in_kernel_task(t))
    b->printf(" R=%ld rdy%s", static_cast<long>(t->ref_cnt()), cur);
  else
    {
      Task *k = task_of_thread(t);
      b->printf(" S=D:%lx R=%ld%s%s", k ? ul(k->dbg_id()) : 0UL, static_cast<long>(t->ref_cnt()),
                t->in_ready_list() ? " rdy" : "", cur);
    }
}

// An object without a parent task is its own parent: one that is not a thread, a thread of the
// kernel task, or a thread without a space.
Kobject *Jdb_tcb::parent(Kobject *o)
{
  Thread *t = to_thread(o);
  Task *k = t && !in_kernel_task(t) ? task_of_thread(t) : nullptr;
  return k ? static_cast<Kobject *>(k) : o;
}

Task *Jdb_tcb::task_of(Kobject *o)
{
  Thread *t = to_thread(o);
  return t ? task_of_thread(t) : nullptr;
}

// The objects are static because the debugger keeps using them after this function returns.
void Jdb_setup::tcb_module()
{
  static Jdb_tcb m;
  Jdb_kobject::register_handler(&m);
  static Jdb_thread_prompt_ext ext;
  static Jdb_entry_notifier n{entry_notifier, nullptr};
  Jdb::add_enter_notifier(&n);
}
