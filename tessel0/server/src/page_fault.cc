/*
 * Resolves a fault by claiming the page for the client in the RAM map and replying with one 4 KB
 * map item.
 */
#include "tessel0_server.h"

#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/map_item.h>

Zv::Msg_tag Tessel0_server::page_fault(Zv::Msg_tag tag, uint32_t client)
{
  if (tag.words() < 2)
    return error_reply(ZV_EMSGTOOSHORT);

  Zv::Utcb *u = _ipc->utcb();
  uint32_t const pfa = u->values[0];
  uint32_t wanted = ZV_FPAGE_RO;
  if (pfa & 2)
    wanted |= ZV_FPAGE_W;
  if (pfa & 4)
    wanted |= ZV_FPAGE_X;

  uint32_t const page = pfa & Mem_map::Page_mask;
  uint32_t kind;
  if (!_maps.ram->claim(Mem_map::Range{page | client, page + 0xfff, wanted}, &kind))
    return error_reply(ZV_ENOMEM);

  // The rights sent are the kind claim() reported, not the ones the fault asked for.
  Zv::Map_item::mem(page, 12, kind, Zv::Map_item::Cached).put(u, 0);
  return Zv::Msg_tag(0, 0, 1, 0);
}
