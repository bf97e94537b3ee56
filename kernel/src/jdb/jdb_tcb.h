// The thread control-block viewer: one thread on one screen - identity,
// state, IPC partners, timeout, times, capabilities, UTCB and vCPU state,
// registers, and its 4 KB block through the kernel-stack view. The
// commands "t" and "tcbdump", and the object viewer's view of threads.
#pragma once

#include "jdb_kobject_handler.h"
#include "jdb_module.h"

class Thread;

class Jdb_tcb : public Jdb_module, public Jdb_kobject_handler
{
public:
  Jdb_tcb();

  // The view at a nesting level (0 from a command); a null thread is the
  // debugger's current thread. 2 when Home ends a nested view, else 0.
  static int show_thread(Thread *t, int level, bool dump);
  // The thread that the object is a face of; null for other objects.
  static Thread *to_thread(Kobject *o);
  // Whether t is the thread with which a CPU entered the debugger; that
  // CPU in *cpu.
  static bool is_entry_thread(Thread const *t, unsigned *cpu = nullptr);
  // Whether t is the kernel thread of its home CPU.
  static bool is_kernel_thread(Thread const *t);
  // Whether t runs in the kernel's own task.
  static bool in_kernel_task(Thread const *t);

  Action_code action(int cmd, void *&args, char const *&fmt, int &next_char) override;
  int num_cmds() const override { return 2; }
  Jdb_module::Cmd const *cmds() const override { return _cmds; }

  int show_kobject(Kobject *o, int level) override;
  void show_kobject_short(String_buffer *b, Kobject *o, bool dense) override;
  Kobject *parent(Kobject *o) override;
  Task *task_of(Kobject *o) override;

  // "t+": the current thread's view at every entry.
  static bool show_on_entry;

private:
  char _first = 0;
  Mword _addr = 0;
  Kobject *_obj = nullptr;
  Jdb_module::Cmd _cmds[2];
};
