// The root pager's start: banner, object names, the memory maps from the
// kernel info page, its priority and the first dump, in this order.
#pragma once

#include <stdint.h>

#include "ipc_layer.h"
#include "memory_maps.h"

class Page_pool;

// The seed page joins the pool before the maps are built. Does not
// return when the maps cannot be built.
void tessel0_startup(Ipc_layer *ipc, Memory_maps const &maps, Page_pool *pool,
                     uint32_t seed_page, uint32_t kip);
