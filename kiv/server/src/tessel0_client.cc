/*
 * Asks the pager for memory by putting an opcode, and for most requests a flexpage, into the
 * message registers and one receive window into the buffer registers of the UTCB, then calling
 * with the TESSEL protocol. RAM and device memory share one loop that maps a range piece by piece;
 * the other requests are a single call. Request, window, reply and error word share the one UTCB,
 * so a reply must be read before the next request is written.
 */
#include "tessel0_client.h"

#include <zv/fpage.h>
#include <zv/ipc_error.h>
#include <zv/protocols.h>

#include "sys.h"

namespace Kiv {

namespace {

enum : uint32_t
{
  Op_map_ram = 0xffffff60,
  Op_map_iomem = 0xffffff70,
  Op_map_iomem_cached = 0xffffff80,
  Op_map_any = 0xffffff90,
  Op_map_kip = 0xffffffa0,
  Superpage = 1U << 21,
};

// A window over [addr, addr + 2^order) in the buffer registers.
void set_window(Zv::Utcb *u, uint32_t fpage)
{
  u->buf_desc = 0;
  u->buffers[0] = ZV_ITEM_MAP;
  u->buffers[1] = fpage;
}

uint32_t rwx(uint32_t addr, unsigned order) { return Zv_fpage::mem(addr, order, ZV_FPAGE_RWX).raw(); }

long map_request(uint32_t pager, uint32_t phys, uint32_t virt, uint32_t size, uint32_t op)
{
  // Superpages need all three values to be multiples of 2 MB. A size of 0x400000 with such
  // addresses takes two calls; a size of 0x401000 drops the whole range to 4 KB pieces, 1025
  // calls.
  unsigned const order = !((phys | virt | size) & (Superpage - 1)) ? 21 : 12;
  if ((phys | virt | size) & 0xfff)
    return -1;
  uint32_t const piece = 1U << order;
  // The offset moves on after a mapped piece, so a failure midway leaves the earlier pieces
  // mapped. Size 0 makes no call and succeeds.
  for (uint32_t off = 0; off < size; )
    {
      Zv::Utcb *u = utcb();
      u->values[0] = op;
      u->values[1] = rwx(phys + off, order);
      set_window(u, rwx(virt + off, order));
      Zv::Msg_tag const r = sys_call(pager, Zv::Msg_tag(ZV_PROTO_TESSEL, 2, 0, 0)).tag;
      if (r.has_error())
        {
          uint32_t const e = u->error;
          if (e == Zv::Ipc_error::Snd_canceled || e == Zv::Ipc_error::Snd_aborted)
            continue;                   // the same piece again
          if (e)
            return -2;
        }
      if (!r.items())
        return -3;
      off += piece;
    }
  return 0;
}

}

long tessel0_map_ram(uint32_t pager, uint32_t phys, uint32_t virt, uint32_t size)
{ return map_request(pager, phys, virt, size, Op_map_ram); }

void tessel0_claim_ram(uint32_t pager, uint32_t addr, unsigned order)
{
  Zv::Utcb *u = utcb();
  u->values[0] = Op_map_ram;
  u->values[1] = rwx(addr, order);
  set_window(u, rwx(addr, order));
  sys_call(pager, Zv::Msg_tag(ZV_PROTO_TESSEL, 2, 0, 0));
}

long tessel0_map_iomem(uint32_t pager, uint32_t phys, uint32_t virt, uint32_t size, bool cached)
{ return map_request(pager, phys, virt, size, cached ? Op_map_iomem_cached : Op_map_iomem); }

long tessel0_map_anypage(uint32_t pager, uint32_t window, unsigned window_order,
                         uint32_t *addr, unsigned order)
{
  Zv::Utcb *u = utcb();
  u->values[0] = Op_map_any;
  u->values[1] = order << ZV_FPAGE_SIZE_SHIFT | 0x10;
  set_window(u, (window & ~0xfffU) | window_order << ZV_FPAGE_SIZE_SHIFT | 0x17);
  Zv::Msg_tag const r = sys_call(pager, Zv::Msg_tag(ZV_PROTO_TESSEL, 2, 0, 0)).tag;
  if (r.has_error() && (u->error & 0x1f))
    return -2;
  if (r.items() != 1)
    return -3;
  *addr = u->values[0] & ~0xfffU;
  return 0;
}

uint32_t tessel0_map_kip(uint32_t pager, uint32_t window, unsigned window_order, uint32_t *phys)
{
  // Order 32 needs the 64-bit span: its mask then becomes 0xffffffff, and the result is the page's
  // own address.
  uint64_t const span = window_order >= 32 ? uint64_t(1) << 32 : uint64_t(1) << window_order;
  uint32_t const wmask = uint32_t(span - 1);
  Zv::Utcb *u = utcb();
  u->values[0] = Op_map_kip;
  set_window(u, (window & ~wmask & ~0xfffU) | window_order << ZV_FPAGE_SIZE_SHIFT | 0x15);
  Zv::Msg_tag const r = sys_call(pager, Zv::Msg_tag(ZV_PROTO_TESSEL, 1, 0, 0)).tag;
  if ((r.has_error() && (u->error & 0x1f)) || r.items() != 1)
    return 0;
  if (phys)
    *phys = u->values[0] & ~0xfffU;
  // The page lands at its sender's offset within the window: with window 0x10400000, order 22 and
  // page 0x80123000, the offset is 0x123000 and the result 0x10523000.
  return (window & ~wmask) + (u->values[0] & wmask & ~0xfffU);
}

}
