// The debugger is assembled once at kernel start, before the first user
// task exists. The order of the steps fixes the order of the module list
// (lookups and the help screen walk it newest first) and of the consoles.

#include "gzip_console.h"
#include "jdb.h"
#include "jdb_category.h"
#include "jdb_hook.h"
#include "jdb_kobject.h"
#include "jdb_setup.h"
#include "kassert.h"
#include "kernel_console.h"
#include "log_event_table.h"
#include "push_console.h"
#include "simple_malloc.h"
#include "tbuf.h"
#include "tbuf_output.h"

void Jdb_setup::categories()
{
  static Jdb_category general("GENERAL", "general debugger commands", 0);
  static Jdb_category info("INFO", "information about kernel state", 1);
  static Jdb_category monitoring("MONITORING", "monitoring kernel events", 2);
  static Jdb_category debugging("DEBUGGING", "real debugging stuff", 3);
  static Jdb_category misc("MISC", "misc debugger commands", 2000);
}

void Jdb::install()
{
  static Jdb_entry_notifier enter_first{[] {}, nullptr};
  static Jdb_entry_notifier leave_first{[] {}, nullptr};
  static bool notifiers;
  if (!notifiers)
    {
      add_enter_notifier(&enter_first);
      add_leave_notifier(&leave_first);
      notifiers = true;
    }
  __atomic_store_n(&Jdb_hook::trap_handler, &Jdb::enter, __ATOMIC_RELEASE);
  assert(Kernel_console::constructed());
  kernel_console()->register_console(push_console(), 0);
}

void Jdb::setup()
{
  static bool done;
  if (done)
    return;
  done = true;

  Jdb_setup::categories();
  Tbuf::init();
  Jdb_setup::mode_module();
  Jdb_setup::go_module();
  Jdb_setup::help_module();
  // The first handler builds the object viewer's module.
  Jdb_setup::irq_module();
  Jdb_setup::exit_module();
  Jdb_setup::break_module();
  Jdb_setup::factory_view();
  Jdb_setup::ipc_gate_view();
  Jdb_kobject::setup();
  Jdb_setup::options_module();
  Jdb_setup::obj_space_view();
  Jdb_setup::task_module();
  Jdb_setup::tcb_module();
  Jdb_setup::thread_list_module();
  Jdb_setup::counter_module();
  Jdb_setup::tbuf_module();
  Jdb_setup::report_module();
  Jdb_setup::dump_module();
  Jdb_setup::mapdb_module();
  Jdb_setup::timeout_list_module();
  Jdb_setup::kern_info_module();
  Jdb_setup::utcb_module();
  Jdb_setup::cpustate_module();
  Jdb_setup::rcu_module();
  Jdb_setup::sender_list_module();
  Jdb_setup::cpucalls_module();
  Jdb_setup::ipi_module();
  Jdb_setup::ptab_module();
  Jdb_setup::ipc_pf_log_module();
  // The table is sorted before its module is built.
  init_log_event_table();
  Jdb_setup::log_event_module();
  Jdb_setup::log_event_handler();
  Jdb_setup::perf_monitor_module();
  Jdb_setup::console_buffer_module();
  simple_malloc_init();
  Jdb_setup::kern_info();
  install();
  Gzip_console::init();
  init_tbuf_output();
  Jdb_setup::names_handler();
  Jdb_setup::mapdb_handler();
  Jdb_setup::utcb_handler();
  Jdb_setup::console_buffer();
}
