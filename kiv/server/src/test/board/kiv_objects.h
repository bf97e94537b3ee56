// What kiv's board-test clients share: kiv's objects found among the
// program's named capabilities by their interface names (meta protocol),
// and the requests the clients send to them.
#pragma once

#include <stdint.h>
#include <string.h>

#include <zv/cap_selector.h>
#include <zv/dataspace_protocol.h>
#include <zv/factory_args.h>
#include <zv/fpage.h>
#include <zv/invoke.h>
#include <zv/meta.h>
#include <zv/protocols.h>
#include <zv/rm_protocol.h>

#include "ktest_sys.h"

namespace Kiv_test {

using Ktest::u;

enum : uint32_t
{
  First_named = 0x15000, Named_slots = 16,
  Own_rm = 0x10000,                     // the region map: pager and exception handler
};

constexpr char const Name_space_iface[] = "N4Orvu9NamespaceE";
constexpr char const Allocator_iface[] = "N4Orvu11Debug_obj_tIN2Zv7FactoryEEE";

// An item's flexpage of the capability sel with rights.
inline uint32_t obj_item(uint32_t sel, unsigned rights = ZV_CAP_FPAGE_RWS)
{ return (sel & ZV_FPAGE_ADDR_MASK) | 0x30 | rights; }

// The reply label of a call, -2000 - error for an IPC failure; the
// reply's word count in *words.
inline long ask(uint32_t cap, Zv::Msg_tag tag, uint32_t timeouts = Zv::Timeouts_never,
                unsigned *words = nullptr)
{
  Zv::Ipc_result r = Zv::call(cap, tag, timeouts);
  if (words)
    *words = r.tag.words();
  return Ktest::result(r);
}

inline long meta(uint32_t cap, uint32_t op, uint32_t arg, unsigned words = 2,
                 unsigned *reply_words = nullptr)
{
  u()->values[0] = op;
  u()->values[1] = arg;
  return ask(cap, Zv::Msg_tag(ZV_PROTO_META, words, 0, 0), Zv::Timeouts_never, reply_words);
}

// The first named capability whose interface has the name; 0 when none.
inline uint32_t find_named(char const *iface)
{
  size_t const len = strlen(iface) + 1;
  for (uint32_t s = First_named; s < First_named + Named_slots * 0x1000; s += 0x1000)
    if (meta(s, Zv::Meta::Op_interface_info, 0) == 0 && u()->values[1] == len
        && !memcmp(&u()->values[2], iface, len))
      return s;
  return 0;
}

// A page-by-page (flags 0) or contiguous dataspace from the allocator,
// into the slot of the selector sel.
inline long create_dataspace(uint32_t alloc, uint32_t sel, uint32_t size, uint32_t flags = 0)
{
  using namespace Zv::Factory_arg;
  u()->values[0] = uint32_t(ZV_PROTO_DATASPACE);
  u()->values[1] = header(Uint, 4);
  u()->values[2] = size;
  u()->values[3] = header(Uint, 4);
  u()->values[4] = flags;
  return Ktest::create(alloc, sel >> ZV_CAP_SHIFT, Zv::Msg_tag(ZV_PROTO_FACTORY, 5, 0, 0));
}

// An object of a kind without arguments (region map, name space).
inline long create_object(uint32_t alloc, uint32_t sel, long proto)
{
  u()->values[0] = uint32_t(proto);
  return Ktest::create(alloc, sel >> ZV_CAP_SHIFT, Zv::Msg_tag(ZV_PROTO_FACTORY, 1, 0, 0));
}

// Attaches the dataspace ds (0: none) to the region map rm; *addr
// is the wish and the address.
inline long rm_attach(uint32_t rm, uint32_t *addr, uint32_t size, uint32_t flags, uint32_t ds,
                      uint32_t offset = 0, unsigned align = 0)
{
  u()->values[0] = Zv::Rm::Op_attach;
  u()->values[1] = *addr;
  u()->values[2] = size;
  u()->values[3] = flags;
  u()->values[4] = offset;
  u()->values[5] = 0;
  u()->values[6] = align;
  u()->values[7] = 0;
  u()->values[8] = ZV_ITEM_MAP;
  u()->values[9] = obj_item(ds);
  long const r = ask(rm, Zv::Msg_tag(ZV_PROTO_RM, 8, ds ? 1 : 0, 0));
  if (!r)
    *addr = u()->values[0];
  return r;
}

inline long rm_detach(uint32_t rm, uint32_t addr, uint32_t size, uint32_t flags = 0)
{
  u()->values[0] = Zv::Rm::Op_detach;
  u()->values[1] = addr;
  u()->values[2] = size;
  u()->values[3] = flags;
  return ask(rm, Zv::Msg_tag(ZV_PROTO_RM, 4, 0, 0));
}

// The pages of [addr, addr + size) leave the own address space.
inline long unmap_own(uint32_t addr, uint32_t size)
{
  long r = 0;
  for (uint32_t a = addr; a - addr < size && !r; a += 0x1000)
    r = Ktest::task_unmap(ZV_BASE_TASK_CAP, 0x80000000, Zv_fpage::mem(a, 12, ZV_FPAGE_RWX).raw());
  return r;
}

inline long ds_copy_in(uint32_t dst, uint32_t dst_off, uint32_t src, uint32_t src_off,
                       uint32_t size)
{
  u()->values[0] = Zv::Ds::Op_copy_in;
  u()->values[2] = dst_off;
  u()->values[3] = 0;
  u()->values[4] = src_off;
  u()->values[5] = 0;
  u()->values[6] = size;
  u()->values[7] = 0;
  u()->values[8] = ZV_ITEM_MAP;
  u()->values[9] = obj_item(src);
  return ask(dst, Zv::Msg_tag(ZV_PROTO_DATASPACE, 8, 1, 0));
}

}
