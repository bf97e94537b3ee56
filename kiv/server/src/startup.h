// What start-up finds and keeps for the rest of the root task.
#pragma once

#include <stdint.h>

#include <zv/kip.h>

namespace Kiv {

// The kernel info page where the root pager mapped it.
extern zv_kernel_info_t *kip;
// The virtual user address space, its end inclusive.
extern uint32_t user_space_start;
extern uint32_t user_space_end;
extern uint32_t root_name_space_cap;

}
