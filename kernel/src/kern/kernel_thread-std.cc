// The first user tasks: the root pager, which sees physical memory 1:1,
// and the boot task, whose pager is a gate to the root pager. Everything
// here must succeed; a failure stops the kernel.

#include "kernel_thread.h"

#include <zv/cap_selector.h>
#include <zv/fpage.h>

#include "cpu_lock.h"
#include "factory.h"
#include "globals.h"
#include "ipc_gate.h"
#include "kassert.h"
#include "kip.h"
#include "kobject.h"
#include "mapdb.h"
#include "map_util.h"
#include "ram_quota.h"
#include "reap_list.h"
#include "spin_lock.h"
#include "task.h"
#include "tessel0_task.h"
#include "thread.h"

namespace {

enum : Mword
{
  C_task = ZV_BASE_TASK_CAP >> ZV_CAP_SHIFT,
  C_factory = ZV_BASE_FACTORY_CAP >> ZV_CAP_SHIFT,
  C_thread = ZV_BASE_THREAD_CAP >> ZV_CAP_SHIFT,
  C_pager = ZV_BASE_PAGER_CAP >> ZV_CAP_SHIFT,
  Utcb_addr = 0xffff0000,
  Page_shift = 12,
  Boot_gate_label = 0x40,
};

#define check(cond, text) \
  ((cond) ? (void)0 : assert_fail(text, "kernel_thread-std", __LINE__, __builtin_return_address(0)))

void finish_task(Task *t, char const *what, char const *ku_mem_text)
{
  check(t, what);
  check(t->alloc_ku_mem(Zv_fpage::mem(Utcb_addr, Page_shift)) >= 0, ku_mem_text);
  t->inc_ref();
}

Task *create_boot_task()
{
  void *m = Task::alloc_object(Ram_quota::root);
  check(m, "boot_task");
  Task *t = new (m) Task(Ram_quota::root);
  if (!t->alloc_space_tables() || t->map_kernel_user_pages() < 0)
    {
      Reap_list reap;
      t->begin_delete(&reap);
      reap.drain();
      check(false, "boot_task");
    }
  return t;
}

// A thread of task t, mapped at C_thread, with its UTCB at the start of
// the UTCB area, to start at ip once activated.
Thread *create_first_thread(Task *t, Mword pager, Mword ip, char const *what, Reap_list *reap)
{
  Thread *th = Thread::create_thread(Ram_quota::root);
  check(th, what);
  th->inc_ref();
  check(map_obj_initially(th, t->obj_space(), t, C_thread, reap), what);
  th->control(pager, Thread::No_cap);
  Ku_mem_region const *r = t->find_ku_mem(Utcb_addr, sizeof(Zv::Utcb));
  check(r && th->bind(t, Utcb_addr, r->kernel_addr(Utcb_addr)), what);
  Mword sp = 0;
  check(th->ex_regs(&ip, &sp, 0), what);
  return th;
}

// The home CPU of a thread that nobody else can see yet: the boot CPU.
void home_on_boot_cpu(Thread *t)
{
  Lock_guard g(t->remote_lock());
  t->apply_pending_state();
  t->set_home_cpu(0);
  t->set_cpu(0);
}

}

void Kernel_thread::create_boot_tasks()
{
  Cpu_lock_guard irqs_off;
  Reap_list reap;
  Kip *kip = Kip::k();

  // The root pager, with the root of every mapping tree.
  Tessel0_task *tessel0 = Tessel0_task::create(Ram_quota::root);
  check(tessel0, "tessel0");
  check(tessel0->alloc_ku_mem(Zv_fpage::mem(Utcb_addr, Page_shift)) >= 0,
        "tessel0->alloc_ku_mem(Zv_fpage::mem(Mem_layout::Utcb_addr, Config::PAGE_SHIFT)) >= 0");
  tessel0->inc_ref();
  Mapdb::mem()->init(tessel0);

  check(map_obj_initially(tessel0, tessel0->obj_space(), tessel0, C_task, &reap),
        "map_obj_initially(tessel0, tessel0, tessel0, C_task, 0)");
  check(map_obj_initially(Factory::root(), tessel0->obj_space(), tessel0, C_factory, &reap),
        "map_obj_initially(Factory::root(), tessel0, tessel0, C_factory, 0)");
  for (unsigned c = Initial_kobjects::First; c <= Initial_kobjects::Last; ++c)
    if (Kobject_interface *o = Initial_kobjects::obj(c))
      check(map_obj_initially(o, tessel0->obj_space(), tessel0, c, &reap),
            "map_obj_initially(o, tessel0, tessel0, c, 0)");
  Thread *tessel0_thread = create_first_thread(tessel0, Thread::No_cap, kip->tessel0_eip,
                                               "tessel0_thread", &reap);

  Task *boot_task = create_boot_task();
  finish_task(boot_task, "boot_task",
              "boot_task->alloc_ku_mem(Zv_fpage::mem(Mem_layout::Utcb_addr, Config::PAGE_SHIFT)) >= 0");
  check(map_obj_initially(boot_task, boot_task->obj_space(), boot_task, C_task, &reap),
        "map_obj_initially(boot_task, boot_task, boot_task, C_task, 0)");
  Thread *boot_thread = create_first_thread(boot_task, C_pager, kip->root_eip, "boot_thread",
                                            &reap);

  // The boot task's pager: the root pager sees it as client 4.
  Ipc_gate *gate = Ipc_gate::create(Ram_quota::root, tessel0_thread, Boot_gate_label);
  check(gate, "t0_b_gate");
  check(map_obj_initially(gate, boot_task->obj_space(), boot_task, C_pager, &reap),
        "map_obj_initially(t0_b_gate, boot_task, boot_task, C_pager, 0)");

  home_on_boot_cpu(tessel0_thread);
  home_on_boot_cpu(boot_thread);
  tessel0_thread->activate();

  check(!(obj_map(tessel0->obj_space(), C_factory, 1, boot_task->obj_space(), C_factory, &reap)
          & 0x1f), "obj_map(tessel0, C_factory, 1, boot_task, C_factory, 0).error() == 0");
  for (unsigned c = Initial_kobjects::First; c <= Initial_kobjects::Last; ++c)
    if (Initial_kobjects::obj(c))
      check(!(obj_map(tessel0->obj_space(), c, 1, boot_task->obj_space(), c, &reap) & 0x1f),
            "obj_map(tessel0, c, 1, boot_task, c, 0).error() == 0");

  boot_thread->activate();
  check(reap.empty(), "reap.empty()");
}
