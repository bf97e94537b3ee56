// Entering and leaving the debugger: the stop of all CPUs, the master's
// banner and command loop, the slaves' wait, and the recovery from a trap
// taken inside the debugger.

#include "jdb.h"

#include <string.h>

#include "config.h"
#include "cpu.h"
#include "delay.h"
#include "ipi.h"
#include "jdb_hook.h"
#include "kernel_console.h"
#include "kernel_uart.h"
#include "output_lock.h"
#include "proc.h"
#include "push_console.h"
#include "string_buffer.h"
#include "thread.h"
#include "timer.h"

DEFINE_PER_CPU constinit Per_cpu<Jdb::Cpu_state> Jdb::cpus;

constinit Jdb::Debug_event_handler *Jdb::debug_event_handler = nullptr;
constinit Jdb::Debug_event_text *Jdb::debug_event_text = nullptr;

namespace {

// The stop in progress: set by the first CPU that enters, cleared by the
// master when it leaves.
constinit Unsigned8 active = 0;
// Slaves wait while it is set; releasing holds them until all are out.
constinit Unsigned8 stop_request = 0;
constinit Unsigned8 releasing = 0;

template<typename T> T load(T const &v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }
template<typename T> void store(T &v, T x) { __atomic_store_n(&v, x, __ATOMIC_RELEASE); }

bool online(unsigned cpu) { return Cpu::online_mask() & (1UL << cpu); }

}

// ------------------------------------------------------------- helpers

bool Jdb::in_jdb(unsigned n)
{ return n < Cpu_number::Max_cpus && online(n) && load(cpu(n).in_jdb); }

Jdb_entry_frame *Jdb::entry_frame(unsigned n) { return in_jdb(n) ? cpu(n).frame : nullptr; }

Thread *Jdb::entry_thread(unsigned n)
{
  // A frame lies in a thread's block only when a thread ran: a fault at
  // start-up leaves it on the boot stack.
  Address const block = reinterpret_cast<Address>(entry_frame(n))
                        & ~Address(Config::Thread_block_size - 1);
  Dbg_registry_entry *e = block ? Dbg_registry::find_by_address(block) : nullptr;
  Thread *t = e ? dyn_cast<Thread>(Kobject::of(e)) : nullptr;
  return t && t->block() == block ? t : nullptr;
}

void Jdb::show_trap(Jdb_entry_frame const &f)
{
  printf("Trap in JDB: IP:%08lx PSR=%08lx ERR=%08lx\n", static_cast<unsigned long>(f.pc),
         static_cast<unsigned long>(f.psr), static_cast<unsigned long>(f.error));
}

bool Jdb_hook::stop_under_way() { return load(active); }

// ------------------------------------------------------- cross-CPU calls

void Jdb::on_cpu(unsigned t, On_cpu_func *f, void *arg, bool wait)
{
  if (!in_jdb(t))
    return;
  if (t == Cpu_number::boot_cpu())
    {
      f(arg, &t);
      return;
    }
  Remote_slot &s = cpu(t).slot;
  while (load(s.busy))
    Proc::pause();
  store(s.busy, Unsigned8(1));
  s.arg = arg;
  Proc::dmb();
  __atomic_store_n(&s.func, f, __ATOMIC_RELEASE);
  Proc::dsb();
  Proc::sev();
  if (wait)
    while (load(s.busy))
      Proc::pause();
}

// ------------------------------------------------------------ rendezvous

void Jdb::stop_other_cpus(bool try_nmi)
{
  for (;;)
    {
      for (unsigned n = 1; n < Cpu_number::Max_cpus; ++n)
        if (online(n) && !load(cpu(n).in_jdb))
          {
            Ipi::send(n, Ipi::Debug);
            Ipi::count_sent(Cpu_number::boot_cpu());
          }

      for (unsigned round = 0; round < 1000; ++round)
        {
          bool all = true;
          for (unsigned n = 1; n < Cpu_number::Max_cpus; ++n)
            if (online(n) && !load(cpu(n).in_jdb))
              all = false;
          if (all)
            return;
          Proc::pause();
          Delay::delay(1);
        }

      bool reported = false;
      for (unsigned n = 1; n < Cpu_number::Max_cpus; ++n)
        if (online(n) && !load(cpu(n).in_jdb))
          {
            printf("JDB: CPU%u: is not responding ... %s\n", n, try_nmi ? "trying NMI" : "");
            if (try_nmi)
              {
                // No NMI on this platform.
                printf("NMI to %d, what's that?\n", int(n));
                reported = true;
              }
          }
      if (!reported)
        return;
      try_nmi = false;
    }
}

void Jdb::slave_loop(unsigned n)
{
  // CPU 0 becomes the master; it finds the stop active and joins.
  Ipi::send(Cpu_number::boot_cpu(), Ipi::Debug);
  Ipi::count_sent(n);
  for (unsigned i = 0; i < 1000 && !in_jdb(Cpu_number::boot_cpu()); ++i)
    {
      Proc::pause();
      Delay::delay(1);
    }
  if (!in_jdb(Cpu_number::boot_cpu()))
    printf("NMI to %d, what's that?\n", 0);

  Cpu_state &d = cpu(n);
  if (setjmp(d.recovery))
    {
      // A posted function trapped: it ended, this CPU waits on.
      Output_lock::release_if_owner();
      show_trap(d.trap);
      store(d.slot.busy, Unsigned8(0));
    }

  while (load(stop_request))
    {
      if (On_cpu_func *f = __atomic_load_n(&d.slot.func, __ATOMIC_ACQUIRE))
        {
          __atomic_store_n(&d.slot.func, nullptr, __ATOMIC_RELAXED);
          f(d.slot.arg, &n);
          Proc::dmb();
          store(d.slot.busy, Unsigned8(0));
        }
      // The master signals an event with every post and at the release.
      Proc::wfe();
    }

  store(d.in_jdb, Unsigned8(0));
  while (load(releasing))
    Proc::pause();
}

void Jdb::release_cpus()
{
  store(releasing, Unsigned8(1));
  store(stop_request, Unsigned8(0));
  for (;;)
    {
      bool any = false;
      for (unsigned n = 1; n < Cpu_number::Max_cpus; ++n)
        if (load(cpu(n).in_jdb))
          {
            any = true;
            __atomic_store_n(&cpu(n).slot.func, nullptr, __ATOMIC_RELEASE);
          }
      Proc::dsb();
      Proc::sev();
      if (!any)
        break;
      Proc::pause();
    }
  store(releasing, Unsigned8(0));
}

bool Jdb::rendezvous(unsigned n)
{
  store(stop_request, Unsigned8(1));
  if (n == Cpu_number::boot_cpu())
    {
      stop_other_cpus(true);
      return true;
    }
  slave_loop(n);
  return false;
}

int Jdb::master_getchar()
{
  int c = getchar();
  stop_other_cpus(false);
  return c;
}

void Jdb::enter_cpu(unsigned n)
{
  store(active, Unsigned8(1));
  // This CPU may have stopped inside the kernel's printf.
  Output_lock::release_if_owner();
  enter_cpu_platform(n);
  if (n == Cpu_number::boot_cpu())
    run_notifiers(_enter_notifiers);
  rendezvous(n);
}

void Jdb::leave_cpu(unsigned n)
{
  Proc::cli();
  if (n == Cpu_number::boot_cpu())
    {
      store(cpu(n).in_jdb, Unsigned8(0));
      Kernel_console *cons = kernel_console();
      while (cons->getchar(false) != -1)
        ;
      cons->change_state(Console::Direct, 0, ~0UL, Console::Outenabled);
      store(active, Unsigned8(0));
      release_cpus();
      run_notifiers(_leave_notifiers);
    }
  leave_cpu_platform(n);
}

// ----------------------------------------------------------- the master

namespace {

// Whether the CPU's entry needs no user: another CPU's debug IPI, or a
// command string that ran through.
bool entry_is_done(Jdb_entry_frame const *f, unsigned n)
{
  if (f->error == Jdb_entry_frame::Debug_ipi)
    return n != Cpu_number::boot_cpu();
  if (f->error == Jdb_entry_frame::Command_string)
    return Jdb::execute_command_string(reinterpret_cast<char const *>(f->r[0]), f->r[1]) == 1;
  return false;
}

struct Entry_call
{
  Jdb_entry_frame const *frame;
  char *msg;
  bool result;
};

void entry_done_on(void *arg, unsigned const *n)
{
  Entry_call *c = static_cast<Entry_call *>(arg);
  c->result = entry_is_done(c->frame, *n);
}

// The CPU's entry message; true when it wants the prompt.
void entry_message_on(void *arg, unsigned const *)
{
  Entry_call *c = static_cast<Entry_call *>(arg);
  Jdb_entry_frame const *f = c->frame;
  String_buffer b(c->msg, 81);
  c->msg[0] = 0;
  switch (f->error)
    {
    case Jdb_entry_frame::Kernel_call:
      b.printf("%s", reinterpret_cast<char const *>(f->r[0]));
      break;
    case Jdb_entry_frame::User_call:
      b.printf("user \"%.*s\"", int(f->r[1]), reinterpret_cast<char const *>(f->r[0]));
      break;
    case Jdb_entry_frame::Debug_ipi:
      b.printf("IPI ENTRY");
      break;
    default:
      b.printf("ENTRY");
      break;
    }
  c->result = !f->debug_event();
}

}

// Runs f on every CPU in the debugger; their answers combined by AND (or
// by OR).
bool Jdb::ask_cpus(On_cpu_func *f, bool all)
{
  bool r = all;
  for (unsigned n = 0; n < Cpu_number::Max_cpus; ++n)
    if (in_jdb(n))
      {
        Entry_call c{cpu(n).frame, cpu(n).msg, false};
        on_cpu(n, f, &c);
        r = all ? r && c.result : r || c.result;
      }
  return r;
}

bool Jdb::all_entries_done() { return ask_cpus(entry_done_on, true); }

bool Jdb::make_entry_messages()
{
  // The breakpoint unit's text runs on the master: it changes the debug
  // registers of every CPU.
  bool r = false;
  for (unsigned n = 0; n < Cpu_number::Max_cpus; ++n)
    if (in_jdb(n) && cpu(n).frame->debug_event() && debug_event_text)
      {
        String_buffer b(cpu(n).msg, 81);
        cpu(n).msg[0] = 0;
        r = debug_event_text(n, &b) || r;
      }
    else if (in_jdb(n))
      {
        Entry_call c{cpu(n).frame, cpu(n).msg, false};
        on_cpu(n, entry_message_on, &c);
        r = r || c.result;
      }
  return r;
}

void Jdb::show_banner()
{
  cursor(screen_height, 1);
  printf("\n%s%s    %.*s\e[m      \n", prompt_color, "", int(screen_width) - 11, separator);
  Mword set = 0;
  unsigned count = 0;
  for (unsigned n = 0; n < Cpu_number::Max_cpus; ++n)
    {
      if (!online(n))
        continue;
      if (!in_jdb(n))
        {
          printf("    CPU%2u: is not in JDB (not responding)\n", n);
          continue;
        }
      set |= 1UL << n;
      ++count;
      Cpu_state const &d = cpu(n);
      if (d.frame->error != Jdb_entry_frame::Debug_ipi)
        printf("    CPU%2u [%08lx]: %s\n", n, static_cast<unsigned long>(d.frame->pc), d.msg);
    }
  if (count > 1)
    {
      char buf[48];
      String_buffer b(buf, sizeof(buf));
      print_cpu_set(&b, set);
      printf("    CPU(s) %s entered JDB\n", buf);
    }
  banner_shown = true;
}

void Jdb::master_loop(unsigned n)
{
  Cpu_state &d = cpu(n);
  _current_thread = entry_thread();

  // The recovery point stands before the command strings run: a trap in
  // one of them comes back here too. What the trapped part left is gone.
  volatile int phase = 0;
  if (setjmp(d.recovery))
    {
      Output_lock::release_if_owner();
      push_console()->clear();
      kernel_console()->end_exclusive(Console::Gzip);
      show_trap(d.trap);
    }

  if (phase == 0)
    {
      phase = 1;
      if (all_entries_done())
        return;
    }
  if (phase == 1)
    {
      phase = 2;
      banner_shown = false;
      if (!make_entry_messages())
        return;
      update_prompt_ext_all();
    }

  for (;;)
    {
      scroll_region(1, screen_height);
      if (!banner_shown)
        show_banner();
      {
        Output_lock::Guard g;
        cursor(screen_height, 1);
        show_prompt();
        write("\e[K", 3);
      }
      if (!handle_command())
        break;
    }

  scroll_region(1, 127);
  printf("\e[%u;%uf", screen_height, 1U);
  cursor(127, 1);
}

// ------------------------------------------------------------- the entry

Mword Jdb::enter(Kernel_entry_frame *kf, unsigned n)
{
  Jdb_entry_frame *f = Jdb_entry_frame::of(kf);
  if (f->error == Jdb_entry_frame::Debug_ipi)
    {
      if (run_remote_call_ipi(n))
        return 0;
      // A stale IPI, unless it calls this CPU into a stop.
      if (!load(active))
        return 0;
    }

  Timer::enter_slow_mode();
  if (f->debug_event() && debug_event_handler && debug_event_handler(n))
    {
      Timer::leave_slow_mode();
      return 0;
    }

  Cpu_state &d = cpu(n);
  if (load(d.in_jdb))
    {
      // A trap inside the debugger: back to where this CPU recovers,
      // skipping the nested-trap handler's own count.
      memcpy(static_cast<void *>(&d.trap), f, sizeof(d.trap));
      --Thread::nested_trap_depth(n);
      longjmp(d.recovery, 1);
    }

  d.frame = f;
  store(d.in_jdb, Unsigned8(1));
  enter_cpu(n);

  if (n == Cpu_number::boot_cpu())
    {
      if (!direct_console_output)
        kernel_console()->change_state(Console::Direct, 0, ~Console::Outenabled, 0);
      master_loop(n);
    }

  leave_cpu(n);
  if (n == Cpu_number::boot_cpu() && Kernel_uart::serial_esc_mode == Kernel_uart::Serial_esc_irq)
    Kernel_uart::setup_rx_irq();
  Timer::leave_slow_mode();
  return 0;
}
