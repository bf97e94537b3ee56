/*
 * Serves the root-pager protocol. tessel0_protocol() checks the word count and the opcode word,
 * then answers itself or passes the request to a helper. The mapping helpers take the flexpage
 * from the second message word, validate it, consult the RAM or I/O map and overwrite the start of
 * the message with one map item. Refusals travel in the reply tag alone.
 */
#include "tessel0_server.h"

#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/map_item.h>

#include "basic_ostream.h"
#include "node_slab.h"
#include "page_pool.h"

namespace {

enum : uint32_t { Op_prefix = 0xffffff00, Op_mask = 0xf0, Kind_rwx = 7 };

// Orders from bits 6-11 of a flexpage word; 2^32 and above do not fit.
inline unsigned order_of(uint32_t fpage) { return (fpage >> 6) & 0x3f; }
// Order 12 is one page; an order of 32 or more would overflow the 32-bit shifts below.
inline bool order_ok(unsigned order) { return order >= 12 && order < 32; }

}

Zv::Msg_tag Tessel0_server::tessel0_protocol(Zv::Msg_tag tag, uint32_t client)
{
  if (tag.words() < 1)
    return error_reply(ZV_EMSGTOOSHORT);
  Zv::Utcb *u = _ipc->utcb();
  uint32_t const mr0 = u->values[0];
  if ((mr0 & Op_prefix) != Op_prefix)
    return error_reply(ZV_ENOSYS);

  // The low four bits are dropped: 0xffffff60 and 0xffffff6f both select Map_ram.
  uint32_t const op = mr0 & Op_mask;
  switch (op)
    {
    case Map_ram:
    case Map_iomem_uncached:
    case Map_iomem_cached:
    case Map_any:
      if (tag.words() < 2)
        return error_reply(ZV_EMSGTOOSHORT);
      return op == Map_any ? map_any(client) : map_memory_for_client(op, client);
    case Map_kip:
      Zv::Map_item::mem(_kip, 12, ZV_FPAGE_RX, Zv::Map_item::Cached).put(u, 0);
      return Zv::Msg_tag(0, 0, 1, 0);
    case Debug_dump:
      return debug_dump();
    default:
      return error_reply(ZV_ENOSYS);
    }
}

Zv::Msg_tag Tessel0_server::map_memory_for_client(uint32_t op, uint32_t client)
{
  Zv::Utcb *u = _ipc->utcb();
  unsigned const order = order_of(u->values[1]);
  uint32_t const base = u->values[1] & Mem_map::Page_mask;
  // The base must be a multiple of the size: order 16 at 0x40010000 passes and ends at 0x4001ffff,
  // while 0x40011000 is refused.
  if (!order_ok(order) || (base & ((1U << order) - 1)))
    return error_reply(ZV_EINVAL);
  uint32_t const end = base + ((1U << order) - 1);

  if (op == Map_ram)
    {
      // Only memory that may be mapped with all rights: a range of the
      // client's of a smaller kind keeps it.
      uint32_t kind;
      if (!_maps.ram->claim(Mem_map::Range{base | client, end, Kind_rwx}, &kind))
        return error_reply(ZV_ENOMEM);
      Zv::Map_item::mem(base, order, ZV_FPAGE_RWX, Zv::Map_item::Cached).put(u, 0);
      return Zv::Msg_tag(0, 0, 1, 0);
    }

  // I/O memory is never assigned: any client may map it any number of times.
  Mem_map::Range const *r = _maps.iomem->find(Mem_map::Range{base, end, 0});
  if (!r)
    return error_reply(ZV_ENOMEM);
  // Rights come from the kind of the I/O range found; the opcode decides just the caching.
  Zv::Map_item::mem(base, order, r->kind, op == Map_iomem_cached ? Zv::Map_item::Cached
                                                                  : Zv::Map_item::Uncached).put(u, 0);
  return Zv::Msg_tag(0, 0, 1, 0);
}

Zv::Msg_tag Tessel0_server::map_any(uint32_t client)
{
  Zv::Utcb *u = _ipc->utcb();
  unsigned const order = order_of(u->values[1]);
  if (!order_ok(order))
    return error_reply(ZV_EINVAL);
  // The order alone matters here, the address bits of the flexpage are ignored. Failure is ~0U,
  // which no page-aligned address can equal.
  uint32_t const addr = _maps.ram->alloc_any(1U << order, client);
  if (addr == ~0U)
    return error_reply(ZV_ENOMEM);
  Zv::Map_item::mem(addr, order, ZV_FPAGE_RWX, Zv::Map_item::Cached).put(u, 0);
  return Zv::Msg_tag(0, 0, 1, 0);
}

Zv::Msg_tag Tessel0_server::debug_dump()
{
  Node_slab const *slab = _maps.ram->slab();
  // Capacity counts node space without page headers: 2 pages give 338 objects and 8112 bytes.
  unsigned const pages = slab->pages();
  unsigned const used = slab->nodes_in_use();
  Zv::cout << "TESSEL0: Memory usage: a total of " << slab->pool()->total()
           << " bytes are in the memory pool\n"
           << "  allocated " << used << " of " << Node_slab::Nodes_per_page * pages
           << " objects\n"
           << "  these are " << Node_slab::Node_bytes * used << " of "
           << unsigned(Node_slab::Nodes_per_page * Node_slab::Node_bytes) * pages << " bytes\n";
  dump_memory_maps(_maps);
  return Zv::Msg_tag(0, 0, 0, 0);
}
