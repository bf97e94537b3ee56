// The root pager's two memory maps, built from the kernel info page's
// memory descriptors.
#pragma once

#include <stdint.h>

#include "ipc_layer.h"
#include "mem_map.h"

struct Memory_maps
{
  Mem_map *ram;
  Mem_map *iomem;
};

// Fills both maps at start-up. A range that cannot be reserved stops the
// root pager for good.
void init_memory_maps_from_kip(Ipc_layer *ipc, Memory_maps const &maps, uint32_t kip);
// Returns when a reservation failed instead of stopping; false then.
bool fill_memory_maps(Ipc_layer *ipc, Memory_maps const &maps, uint32_t kip);

void dump_memory_maps(Memory_maps const &maps);
