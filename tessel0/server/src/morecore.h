// Feeds the page pool from the RAM map when the node slab runs dry.
#pragma once

class Mem_map;

// Moves the last page of the highest free RAM node into the page pool
// (the page leaves the RAM map); false when there is no free page.
bool tessel0_morecore(Mem_map *ram);
