// Unit tests: the switches of the system-call table, recorded.
#pragma once

namespace Sys_call_table_fake {

inline bool page_fault_logging;

}
