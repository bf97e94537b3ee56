/*
 * Gives the start-up globals constant initial values, which hold before any dynamic initialiser
 * runs.
 */
#include "startup.h"

#include <zv/cap_selector.h>

namespace Kiv {

constinit zv_kernel_info_t *kip = nullptr;
constinit uint32_t user_space_start = 0;
constinit uint32_t user_space_end = 0;
constinit uint32_t root_name_space_cap = ZV_INVALID_CAP;
constinit Dataspace *kip_ds = nullptr;

}
