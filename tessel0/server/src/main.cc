// tessel0, the root pager: started by the kernel with the kernel info
// page's physical address in r0, in a space of identity mappings.

#include <stdint.h>

#include <new>

#include "basic_ostream.h"
#include "fatal.h"
#include "log_iobackend.h"
#include "mem_map.h"
#include "node_slab.h"
#include "page_pool.h"
#include "sys_ipc_layer.h"
#include "tessel0_server.h"
#include "tessel0_startup.h"

namespace {

// Built in main: user programs run no static constructors.
alignas(Sys_ipc_layer) char ipc_mem[sizeof(Sys_ipc_layer)];
alignas(Log_iobackend) char log_mem[sizeof(Log_iobackend)];
alignas(Tessel0_server) char server_mem[sizeof(Tessel0_server)];

constinit Page_pool pool;
constinit Node_slab slab{&pool};
constinit Mem_map ram_map{&slab, &ram_map};
constinit Mem_map iomem_map{&slab, &ram_map};

// The page pool's first page, from the zero-initialised data.
alignas(4096) char seed_page[4096];

}

int main(uint32_t kip)
{
  Ipc_layer *ipc = new (ipc_mem) Sys_ipc_layer;
  set_fatal_ipc(ipc);
  Zv::cout.iob = new (log_mem) Log_iobackend(ipc);

  Memory_maps const maps{&ram_map, &iomem_map};
  tessel0_startup(ipc, maps, &pool, reinterpret_cast<uintptr_t>(seed_page), kip);

  auto *server = new (server_mem) Tessel0_server(ipc, maps, kip);
  server->serve();
}
