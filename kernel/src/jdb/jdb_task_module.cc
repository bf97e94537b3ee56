// Tasks in the debugger: the command "s" lists them, and each task gets
// its summary in the object viewer and a page with its UTCB areas and its
// memory quota. The list mode "[Tasks + Threads]" shows tasks with their
// threads.

#include "jdb.h"
#include "jdb_kobject.h"
#include "jdb_kobject_handler.h"
#include "jdb_kobject_list.h"
#include "jdb_setup.h"
#include "ku_mem.h"
#include "ram_quota.h"
#include "string_buffer.h"
#include "task.h"
#include "thread.h"

namespace {

bool is_task(Kobject *o) { return dyn_cast<Task>(o); }
bool is_task_or_thread(Kobject *o) { return dyn_cast<Task>(o) || dyn_cast<Thread>(o); }

unsigned long ul(Mword v) { return static_cast<unsigned long>(v); }

// One object serves both as the command's module and as the handler for objects of Task::Type.
class Jdb_task_module : public Jdb_module, public Jdb_kobject_handler
{
public:
  Jdb_task_module() : Jdb_module("INFO"), Jdb_kobject_handler(&Task::Type) {}

  Action_code action(int, void *&, char const *&, int &) override
  {
    Jdb_kobject_list list(is_task);
    list.do_list();
    return done;
  }

  int num_cmds() const override { return 1; }
  Jdb_module::Cmd const *cmds() const override { return _cmds; }

  // o must be a Task, as the cast's result is used unchecked. Level 0 prints the page and returns
  // 0 at once; any other level waits for a key and returns 1.
  int show_kobject(Kobject *o, int level) override
  {
    Task *t = dyn_cast<Task>(o);
    Jdb::cursor(3, 1);
    Jdb::print_dash_line();
    // Both addresses are printed because the Task and its Kobject base may lie at different ones.
    Jdb::printf("\nSpace %p (Kobject*)%p%s\n", static_cast<void *>(t), static_cast<void *>(o),
                "\e[K");
    for (Ku_mem_region const *r = t->ku_mem(); r; r = r->next)
      Jdb::printf("  utcb area: user_va=%p kernel_va=%p size=%x%s\n",
                  reinterpret_cast<void *>(r->u_addr), reinterpret_cast<void *>(r->k_addr),
                  unsigned(r->size), "\e[K");
    Ram_quota const *q = t->ram_quota();
    // The deletion mark shares the word with the usage count and must be masked out before the
    // number is shown; 8192 then reads as 8KB.
    Mword const used = q->used() & ~Mword(Ram_quota::Deletion_mark);
    Jdb::printf("  mem usage: %lu (%luKB) ", ul(used), ul(used >> 10));
    // A limit of 0 stands for no limit.
    if (q->limit())
      Jdb::printf("of %lu (%luKB) @%p%s\n", ul(q->limit()), ul(q->limit() >> 10),
                  static_cast<void const *>(q), "\e[K");
    else
      Jdb::printf("-- unlimited%s\n", "\e[K");
    Jdb::print_dash_line();
    if (!level)
      return 0;
    Jdb::master_getchar();
    return 1;
  }

  void show_kobject_short(String_buffer *b, Kobject *o, bool) override
  {
    Task *t = dyn_cast<Task>(o);
    // The cast yields the address of the Mem_space base, so both sides compare the same kind of
    // pointer.
    if (static_cast<Mem_space *>(t) == Thread::kernel_space())
      b->printf(" {KERNEL}");
    b->printf(" R=%ld", static_cast<long>(t->ref_cnt()));
  }

private:
  Jdb_module::Cmd const _cmds[1] = {{0, "s", "spacelist", "", "s\tshow task list", nullptr}};
};

}

// The function-local statics are constructed when this step first runs, not at program start.
// Handler and mode are handed over by address, and static storage keeps them alive after the
// return.
void Jdb_setup::task_module()
{
  static Jdb_task_module m;
  Jdb_kobject::register_handler(&m);
  static Jdb_kobject_list::Mode tasks{nullptr, "[Tasks + Threads]", is_task_or_thread};
  Jdb_kobject_list::add_mode(&tasks);
}
