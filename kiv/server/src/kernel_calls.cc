/*
 * Wraps the root task's kernel calls: the functions load the message registers of the own UTCB,
 * put map items behind the last word and return the reply's tag or a verdict drawn from it. The
 * UTCB is shared, so a message must be loaded and sent without another call in between. Factory
 * requests go through create, single flexpages through task_op, and Unmap_batch gathers flexpages
 * to save calls.
 */
#include "kernel_calls.h"

#include <string.h>

#include <zv/cap_selector.h>
#include <zv/error_codes.h>
#include <zv/factory_args.h>
#include <zv/fpage.h>
#include <zv/map_item.h>
#include <zv/protocols.h>
#include <zv/scheduler_protocol.h>

#include "cap_slot_alloc.h"
#include "sys.h"

namespace Kiv {

namespace {

enum : uint32_t
{
  Op_map = 0, Op_unmap = 1, Op_cap_info = 2,
  Op_set_name = 0x100,
  // Factory arguments are typed: such a header, with type and byte count, precedes the value's own
  // word.
  Arg_one_word = Zv::Factory_arg::header(Zv::Factory_arg::Uint, 4),
  Arg_fpage = Zv::Factory_arg::header(Zv::Factory_arg::Fpage, 4),
  Max_name = 240,
};

inline uint32_t obj_fpage(uint32_t sel) { return (sel & ZV_FPAGE_ADDR_MASK) | 0x37; }

// Sends a request whose words and items the caller has already put in the UTCB; only the buffer
// registers are set here, to receive the new object's capability in slot.
Zv::Msg_tag create(uint32_t factory, uint32_t slot, unsigned words, unsigned items)
{
  Zv::Utcb *u = utcb();
  u->buf_desc = 0;
  u->buffers[0] = slot | ZV_RCV_ITEM_SINGLE_CAP;
  return sys_call(factory, Zv::Msg_tag(ZV_PROTO_FACTORY, words, items, 0)).tag;
}

}

bool cap_is_valid(uint32_t sel)
{
  if (Cap_selector(sel).is_self())
    return false;
  Zv::Utcb *u = utcb();
  u->values[0] = Op_cap_info;
  u->values[1] = sel & ~1U;
  Zv::Msg_tag const r = sys_call(ZV_BASE_TASK_CAP, Zv::Msg_tag(ZV_PROTO_TASK, 2, 0, 0)).tag;
  // An IPC error counts as no capability.
  return !r.has_error() && r.label() >= 1;
}

bool cap_same_object(uint32_t a, uint32_t b)
{
  Zv::Utcb *u = utcb();
  u->values[0] = Op_cap_info;
  u->values[1] = a & ~1U;
  u->values[2] = b & ~1U;
  // Three words where cap_is_valid sends two: the second selector makes the query a comparison.
  Zv::Msg_tag const r = sys_call(ZV_BASE_TASK_CAP, Zv::Msg_tag(ZV_PROTO_TASK, 3, 0, 0)).tag;
  return !r.has_error() && r.label() != 0;
}

Zv::Msg_tag name_capability(uint32_t sel, char const *name)
{
  if (Cap_selector(sel).is_self())
    return Zv::Msg_tag(-ZV_EINVAL, 0, 0, 0);
  size_t const len = strnlen(name, Max_name);
  if (len >= Max_name)
    return Zv::Msg_tag(-ZV_EMSGTOOLONG, 0, 0, 0);
  // One word for the opcode, then the name with its zero, rounded up: 3 characters need 2 words in
  // all, 4 need 3.
  unsigned const words = 1 + unsigned(len + 4) / 4;
  Zv::Utcb *u = utcb();
  u->values[0] = Op_set_name;
  // Cleared before the copy; afterwards it would wipe the name's tail.
  u->values[words - 1] = 0;             // the name's last word ends in zeros
  memcpy(&u->values[1], name, len + 1);
  Zv::Map_item{ZV_ITEM_MAP, obj_fpage(sel)}.put(u, words);
  return sys_call(ZV_BASE_DEBUGGER_CAP, Zv::Msg_tag(ZV_PROTO_DEBUGGER, words, 1, 0)).tag;
}

Zv::Msg_tag sched_run_thread(uint32_t scheduler, uint32_t thread, Sched_params const &p)
{
  if (thread & ZV_INVALID_CAP_BIT)
    return Zv::Msg_tag(-ZV_EMSGMISSARG, 0, 0, 0);
  Zv::Utcb *u = utcb();
  u->values[0] = Zv::Sched::Op_run_thread;
  u->values[1] = p.cpus.word;
  u->values[2] = p.cpus.map;
  u->values[3] = p.prio;
  u->values[4] = p.quantum;
  // The selector is split: bits 4 to 7 go into the item's first word, the address and the low four
  // bits into the flexpage. 0x150f5 gives 0xf0 for the one and 0x15035 for the other.
  Zv::Map_item{(thread & 0xf0) | ZV_ITEM_MAP, (thread & ~0xff0U) | 0x30}.put(u, 5);
  u->buf_desc = 0;
  u->buffers[0] = 0;
  Zv::Msg_tag const r = sys_call(scheduler, Zv::Msg_tag(ZV_PROTO_SCHEDULER, 5, 1, 0)).tag;
  if (!r.has_error() && r.label() >= 0 && r.items() > 31)
    return Zv::Msg_tag(-ZV_EMSGTOOSHORT, 0, 0, 0);
  return r;
}

Zv::Msg_tag factory_create_gate(uint32_t factory, uint32_t slot, uint32_t label)
{
  Zv::Utcb *u = utcb();
  u->values[0] = 0;                     // IPC gate
  u->values[1] = Arg_one_word;
  u->values[2] = label;
  // The own thread goes along as an item behind the three words.
  Zv::Map_item::obj(ZV_BASE_THREAD_CAP, ZV_CAP_FPAGE_RWS).put(u, 3);
  return create(factory, slot, 3, 1);
}

Zv::Msg_tag factory_create_irq(uint32_t factory, uint32_t slot)
{
  utcb()->values[0] = uint32_t(ZV_PROTO_IRQ_SENDER);
  return create(factory, slot, 1, 0);
}

Zv::Msg_tag factory_create_task(uint32_t factory, uint32_t slot, uint32_t utcb_area_fpage)
{
  Zv::Utcb *u = utcb();
  u->values[0] = uint32_t(ZV_PROTO_TASK);
  u->values[1] = Arg_fpage;
  u->values[2] = utcb_area_fpage;
  return create(factory, slot, 3, 0);
}

Zv::Msg_tag factory_create_thread(uint32_t factory, uint32_t slot)
{
  utcb()->values[0] = uint32_t(ZV_PROTO_THREAD);
  return create(factory, slot, 1, 0);
}

Zv::Msg_tag gate_dec_refcnt(uint32_t gate)
{
  Zv::Utcb *u = utcb();
  u->values[0] = 0;
  u->values[1] = 1;
  return sys_call(gate, Zv::Msg_tag(ZV_PROTO_KOBJECT, 2, 0, 0)).tag;
}

// A task operation with two argument words, and the own task as map
// source when it maps.
static Zv::Msg_tag task_op(uint32_t task, uint32_t op, uint32_t a, uint32_t b)
{
  Zv::Utcb *u = utcb();
  u->values[0] = op;
  u->values[1] = a;
  u->values[2] = b;
  bool const map = op == Op_map;
  if (map)
    Zv::Map_item::obj(ZV_BASE_TASK_CAP, ZV_CAP_FPAGE_RWS).put(u, 3);
  return sys_call(task, Zv::Msg_tag(ZV_PROTO_TASK, 3, map ? 1 : 0, 0)).tag;
}

Zv::Msg_tag task_map(uint32_t dest_task, uint32_t dest, uint32_t src_fpage)
{ return task_op(dest_task, Op_map, dest, src_fpage); }

Zv::Msg_tag task_unmap(uint32_t task, uint32_t mask, uint32_t fpage)
{ return task_op(task, Op_unmap, mask, fpage); }

Zv::Msg_tag task_unmap_batch(uint32_t task, uint32_t mask, uint32_t const *fpages, unsigned n)
{
  Zv::Utcb *u = utcb();
  u->values[0] = Op_unmap;
  u->values[1] = mask;
  // n must be at most 61: with opcode and mask that makes 63 words.
  memcpy(&u->values[2], fpages, n * sizeof(*fpages));
  return sys_call(task, Zv::Msg_tag(ZV_PROTO_TASK, 2 + n, 0, 0)).tag;
}

void Unmap_batch::add(uint32_t fpage)
{
  // Flushing as soon as the array is full keeps a place free for the next add.
  _fpages[_n++] = fpage;
  if (_n == Max)
    flush();
}

void Unmap_batch::flush()
{
  // An empty batch makes no call, so the destructor can follow an explicit flush at no cost.
  if (_n)
    task_unmap_batch(ZV_BASE_TASK_CAP, Unmap_other_spaces, _fpages, _n);
  _n = 0;
}

void release_cap(uint32_t sel, uint32_t mask)
{
  if (!Cap_slot_alloc::instance().owns(sel))
    return;
  Cap_slot_alloc::instance().free(sel);
  task_unmap(ZV_BASE_TASK_CAP, mask, obj_fpage(sel));
}

}
