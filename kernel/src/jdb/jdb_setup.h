// The steps of the debugger's set-up at kernel start, each in the file of
// what it builds; Jdb::setup runs them in their fixed order.
#pragma once

namespace Jdb_setup {

void categories();
void mode_module();
void go_module();
void help_module();
void irq_module();
void exit_module();
void factory_view();
void ipc_gate_view();
void break_module();
void options_module();
void obj_space_view();
void task_module();
void tcb_module();
void thread_list_module();
void counter_module();
void tbuf_module();
void report_module();
void timeout_list_module();
void utcb_module();
void cpustate_module();
void rcu_module();
void sender_list_module();
void cpucalls_module();
void ipi_module();
void log_event_handler();
void names_handler();
void utcb_handler();
void ipc_pf_log_module();
void log_event_module();
void perf_monitor_module();
void dump_module();
void mapdb_module();
void mapdb_handler();
void ptab_module();
void kern_info_module();
// The sub-commands of "k" (step 26).
void kern_info();
void kern_info_cpu();
void console_buffer_module();
void console_buffer();

}
