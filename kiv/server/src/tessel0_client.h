// The root-pager client: requests over the pager gate (the root task
// passes 0x4000), each with one receive window in the buffer registers,
// answered with one map item.
#pragma once

#include <stdint.h>

namespace Kiv {

// Maps RAM the root task owns: 0, -1 for a range not of whole pages, -2
// for an IPC error, -3 for a reply without an item.
long tessel0_map_ram(uint32_t pager, uint32_t phys, uint32_t virt, uint32_t size);
// One naturally aligned flexpage of RAM the root task owns, mapped at its
// own address; the answer is not examined.
void tessel0_claim_ram(uint32_t pager, uint32_t addr, unsigned order);
// Device memory, the same way.
long tessel0_map_iomem(uint32_t pager, uint32_t phys, uint32_t virt, uint32_t size, bool cached);
// Any free RAM block of 2^order bytes into the window: 0 with its address
// in *addr, -2 for an IPC error, -3 for any other reply.
long tessel0_map_anypage(uint32_t pager, uint32_t window, unsigned window_order,
                         uint32_t *addr, unsigned order);
// The kernel info page into the window: its address there, or 0. With
// phys, also the page's physical address: the root pager sends from its
// own address, which is the physical one.
uint32_t tessel0_map_kip(uint32_t pager, uint32_t window, unsigned window_order,
                         uint32_t *phys = nullptr);

}
