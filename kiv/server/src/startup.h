// What start-up finds and keeps for the rest of the root task.
#pragma once

#include <stdint.h>

#include <zv/kip.h>

namespace Kiv {

class Dataspace;

// The kernel info page where the root pager mapped it.
extern zv_kernel_info_t *kip;
// The virtual user address space, its end inclusive.
extern uint32_t user_space_start;
extern uint32_t user_space_end;
extern uint32_t root_name_space_cap;
// The kernel info page as a dataspace, for the programs the root task
// starts.
extern Dataspace *kip_ds;

}
