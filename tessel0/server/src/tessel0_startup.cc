/*
 * Runs the start-up steps in sequence on the caller's IPC layer, maps and pool.
 */
#include "tessel0_startup.h"

#include <zv/cap_selector.h>

#include "basic_ostream.h"
#include "debugger_object.h"
#include "own_priority.h"
#include "page_pool.h"

void tessel0_startup(Ipc_layer *ipc, Memory_maps const &maps, Page_pool *pool,
                     uint32_t seed_page, uint32_t kip)
{
  Zv::cout << "TESSEL0: Hello!\n" << "  KIP @ " << Zv::hex << kip << Zv::dec << "\n";

  set_object_name(ipc, ZV_BASE_TASK_CAP, "tessel0");
  set_object_name(ipc, ZV_BASE_FACTORY_CAP, "root factory");
  set_object_name(ipc, ZV_BASE_THREAD_CAP, "tessel0");

  // Building the maps needs tree nodes, so the pool must own a page by then.
  pool->add(seed_page);
  init_memory_maps_from_kip(ipc, maps, kip);

  Zv::cout << "  allocated " << (pool->total() >> 10) << "KB for maintenance structures\n";
  // A refusal is not fatal: the result is dropped and start-up goes on.
  set_own_priority(ipc);
  dump_memory_maps(maps);
}
