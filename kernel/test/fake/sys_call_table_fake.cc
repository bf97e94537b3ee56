// Unit tests: the table without the trap dispatcher's branches, which are
// the board's.

#include "sys_call_table.h"
#include "sys_call_table_fake.h"

extern "C" {
void (*sys_call_table[5])(Kernel_entry_frame *);
}

void Sys_call_table::init() {}
void Sys_call_table::set_invoke_entry(Entry *e) { sys_call_table[2] = e; }
void Sys_call_table::set_page_fault_logging(bool on) { Sys_call_table_fake::page_fault_logging = on; }
