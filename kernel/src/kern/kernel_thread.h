// The kernel thread of each CPU. The boot CPU's finishes the start-up;
// then, as on every application CPU, it is the CPU's idle thread and the
// context that the scheduler falls back to. It runs in the kernel task's
// space at the idle priority and never ends.
#pragma once

#include "thread.h"

class Kernel_thread : public Thread
{
public:
  // A kernel thread for cpu (its CPU and home CPU; 16 for none yet).
  Kernel_thread(Ram_quota *q, unsigned cpu);

  // kernel_main's thread: in a block charged to the root quota, bound to
  // the kernel task, its CPU none until bootstrap takes the boot CPU.
  static Kernel_thread *create_boot_thread();

  // Leaves the current stack for good: f(this, arg) runs on this
  // thread's initial stack.
  [[noreturn]] void enter(void (*f)(Kernel_thread *, Mword), Mword arg);
  // kernel_main's last step: bootstrap() on this thread's stack.
  [[noreturn]] void enter_bootstrap();
  // The boot CPU's start-up on the kernel thread (start-up code).
  [[noreturn]] void bootstrap();

  // This, the running thread, becomes the kernel thread of cpu: its CPU
  // and home CPU, ready, at the idle priority.
  void take_cpu(unsigned cpu);
  // Its scheduling context joins the CPU's ready queue as the current one.
  void take_ready_queue();

  // The boot CPU's last start-up step: kernel context, RCU, the debugger
  // commands of the command line, the first user tasks, the idle loop.
  [[noreturn]] void run();
  // "-jdb_cmd" up to its first blank (unless "-nojdb"), then "-wait".
  static void boot_debugger_commands();
  // The first user tasks: the root pager and the root task with their
  // threads (kernel_thread-std.cc).
  void create_boot_tasks();

  [[noreturn]] static void idle_loop();
};

// The kernel thread of an application CPU.
class App_cpu_thread : public Kernel_thread
{
public:
  using Kernel_thread::Kernel_thread;

  // The CPU's kernel thread: a new one on its first start, else the one
  // it had, with its stack reset.
  static App_cpu_thread *create(unsigned cpu, bool first);
  // The end of an application CPU's start: bootstrap(resume) on this
  // thread's stack, left through enter().
  [[noreturn]] void enter_bootstrap(bool resume);
  [[noreturn]] void bootstrap(bool resume);

  // Run once a CPU is online (the scheduler object's notification).
  static void (*cpu_online_notifier)();
};

// The last step of an application CPU's C entry, on the trampoline's
// stack: create(cpu, !resume), then its bootstrap on the thread's stack.
[[noreturn]] void app_cpu_thread_start(unsigned cpu, bool resume);

static_assert(sizeof(Kernel_thread) == sizeof(Thread) && sizeof(App_cpu_thread) == sizeof(Thread),
              "the stack canary stays the record's last word");
