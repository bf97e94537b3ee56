// What kiv's board-test clients share: calls answered as error codes,
// finding a kiv object among the named capabilities that kiv maps into a
// started program, by the name of its interface, and the requests the
// clients send to kiv's objects.
#pragma once

#include <stdint.h>
#include <string.h>

#include <zv/cap_selector.h>
#include <zv/dataspace_protocol.h>
#include <zv/dma_space_protocol.h>
#include <zv/factory_args.h>
#include <zv/fpage.h>
#include <zv/invoke.h>
#include <zv/ipc_timeout.h>
#include <zv/meta.h>
#include <zv/program_start.h>
#include <zv/protocols.h>
#include <zv/rm_protocol.h>

#include "ktest_out.h"
#include "ktest_sys.h"

namespace Kt {

enum : uint32_t
{
  First_named = 0x15000, Named_slots = 16,
  Own_rm = 0x10000,                     // the region map: pager and exception handler
  Utcb_area = 0xb3000000,               // the main thread's UTCB comes first
};

constexpr char const Allocator_iface[] = "N4Orvu11Debug_obj_tIN2Zv7FactoryEEE";

// An item's flexpage of the capability sel with rights.
inline uint32_t obj_item(uint32_t sel, unsigned rights = ZV_CAP_FPAGE_RWS)
{ return (sel & ZV_FPAGE_ADDR_MASK) | 0x30 | rights; }

// The reply label of a call, -2000 - the error for an IPC failure; the
// reply's word count in *words.
inline long ask(uint32_t cap, Zv::Msg_tag tag, uint32_t timeouts = Zv::Timeouts_never,
                unsigned *words = nullptr)
{
  Zv::Ipc_result const r = Zv::call(cap, tag, timeouts);
  if (words)
    *words = r.tag.words();
  if (r.tag.has_error())
    return -2000 - long(Zv::utcb()->error & 0x1f);
  return r.tag.label();
}

// A meta-protocol request: the operation and its argument.
inline long meta(uint32_t cap, uint32_t op, uint32_t arg, unsigned words = 2,
                 unsigned *reply_words = nullptr)
{
  Zv::utcb()->values[0] = op;
  Zv::utcb()->values[1] = arg;
  return ask(cap, Zv::Msg_tag(ZV_PROTO_META, words, 0, 0), Zv::Timeouts_never, reply_words);
}

inline bool has_interface(uint32_t cap, char const *interface)
{
  size_t const len = strlen(interface) + 1;
  Zv::Utcb const *u = Zv::utcb();
  return meta(cap, Zv::Meta::Op_interface_info, 0) == 0 && u->values[1] == len
         && !memcmp(&u->values[2], interface, len);
}

// The first named capability whose interface has the name, or 0.
inline uint32_t find_named(char const *interface)
{
  for (uint32_t s = First_named; s < First_named + Named_slots * 0x1000; s += 0x1000)
    if (has_interface(s, interface))
      return s;
  return 0;
}

// The memory allocator in its slot, or 0 when none answers there. (The
// named "mem" hands out no right to create.)
inline uint32_t mem_alloc()
{ return has_interface(Zv::Prog_mem_alloc, Allocator_iface) ? uint32_t(Zv::Prog_mem_alloc) : 0; }

// A factory request of the words in MR0..; the new capability goes to
// the slot of sel.
inline long create(uint32_t alloc, uint32_t sel, Zv::Msg_tag tag)
{
  Zv::utcb()->buf_desc = 0;
  Zv::utcb()->buffers[0] = sel | ZV_RCV_ITEM_SINGLE_CAP;
  return ask(alloc, tag);
}

// A page-by-page (flags 0) or contiguous dataspace from the allocator,
// into the slot of the selector sel.
inline long create_dataspace(uint32_t alloc, uint32_t sel, uint32_t size, uint32_t flags = 0)
{
  using namespace Zv::Factory_arg;
  Zv::utcb()->values[0] = uint32_t(ZV_PROTO_DATASPACE);
  Zv::utcb()->values[1] = header(Uint, 4);
  Zv::utcb()->values[2] = size;
  Zv::utcb()->values[3] = header(Uint, 4);
  Zv::utcb()->values[4] = flags;
  return create(alloc, sel, Zv::Msg_tag(ZV_PROTO_FACTORY, 5, 0, 0));
}

// An object of a kind without arguments (region map, name space).
inline long create_object(uint32_t alloc, uint32_t sel, long proto)
{
  Zv::utcb()->values[0] = uint32_t(proto);
  return create(alloc, sel, Zv::Msg_tag(ZV_PROTO_FACTORY, 1, 0, 0));
}

// Attaches the dataspace ds (0: none) to the region map rm; *addr
// is the wish and the address.
inline long rm_attach(uint32_t rm, uint32_t *addr, uint32_t size, uint32_t flags, uint32_t ds,
                      uint32_t offset = 0, unsigned align = 0)
{
  Zv::utcb()->values[0] = Zv::Rm::Op_attach;
  Zv::utcb()->values[1] = *addr;
  Zv::utcb()->values[2] = size;
  Zv::utcb()->values[3] = flags;
  Zv::utcb()->values[4] = offset;
  Zv::utcb()->values[5] = 0;
  Zv::utcb()->values[6] = align;
  Zv::utcb()->values[7] = 0;
  Zv::utcb()->values[8] = ZV_ITEM_MAP;
  Zv::utcb()->values[9] = obj_item(ds);
  long const r = ask(rm, Zv::Msg_tag(ZV_PROTO_RM, 8, ds ? 1 : 0, 0));
  if (!r)
    *addr = Zv::utcb()->values[0];
  return r;
}

inline long rm_detach(uint32_t rm, uint32_t addr, uint32_t size, uint32_t flags = 0)
{
  Zv::utcb()->values[0] = Zv::Rm::Op_detach;
  Zv::utcb()->values[1] = addr;
  Zv::utcb()->values[2] = size;
  Zv::utcb()->values[3] = flags;
  return ask(rm, Zv::Msg_tag(ZV_PROTO_RM, 4, 0, 0));
}

// The pages of [addr, addr + size) leave the own address space.
inline long unmap_own(uint32_t addr, uint32_t size)
{
  long r = 0;
  for (uint32_t a = addr; a - addr < size && !r; a += 0x1000)
    r = Ktest::task_unmap(ZV_BASE_TASK_CAP, Ktest::Unmap_self,
                          Zv_fpage::mem(a, 12, ZV_FPAGE_RWX).raw());
  return r;
}

inline long copy_in(uint32_t dst, uint32_t dst_off, uint32_t src, uint32_t src_off,
                    uint32_t size)
{
  Zv::utcb()->values[0] = Zv::Ds::Op_copy_in;
  Zv::utcb()->values[2] = dst_off;
  Zv::utcb()->values[3] = 0;
  Zv::utcb()->values[4] = src_off;
  Zv::utcb()->values[5] = 0;
  Zv::utcb()->values[6] = size;
  Zv::utcb()->values[7] = 0;
  Zv::utcb()->values[8] = ZV_ITEM_MAP;
  Zv::utcb()->values[9] = obj_item(src);
  return ask(dst, Zv::Msg_tag(ZV_PROTO_DATASPACE, 8, 1, 0));
}

// Gives up the client's capabilities of 2^order slots from sel; an
// object goes with its gate's last one.
inline long drop(uint32_t sel, unsigned order = 0)
{
  return Ktest::task_unmap(ZV_BASE_TASK_CAP, Ktest::Unmap_self,
                           (sel & ZV_FPAGE_ADDR_MASK) | order << 6 | 0x3f);
}

// A DMA space's association: with a DMA task, or physical (task 0).
inline long dma_associate(uint32_t space, uint32_t task)
{
  Zv::utcb()->values[0] = Zv::Dma::Op_associate;
  Zv::utcb()->values[1] = task ? 0U : uint32_t(Zv::Dma::Phys_space);
  Zv::utcb()->values[2] = ZV_ITEM_MAP;
  Zv::utcb()->values[3] = obj_item(task);
  return ask(space, Zv::Msg_tag(ZV_PROTO_DMA_SPACE_USER, 2, task ? 1 : 0, 0));
}

// [offset, offset + size) of the dataspace ds for a device: its device
// address in *dev, the bytes mapped in *mapped.
inline long dma_map(uint32_t space, uint32_t ds, uint32_t offset, uint32_t size, uint32_t *dev,
                    uint32_t *mapped = nullptr)
{
  Zv::Utcb *u = Zv::utcb();
  u->values[0] = Zv::Dma::Op_map;
  u->values[1] = 0;
  u->values[2] = offset;
  u->values[3] = 0;
  u->values[4] = size;
  u->values[5] = u->values[6] = 0;
  u->values[7] = ZV_ITEM_MAP;
  u->values[8] = obj_item(ds);
  long const r = ask(space, Zv::Msg_tag(ZV_PROTO_DMA_SPACE_USER, 7, 1, 0));
  if (!r)
    {
      if (mapped)
        *mapped = u->values[0];
      *dev = u->values[3] ? 0 : u->values[2];
    }
  return r;
}

// Unmaps the mapping that holds the device address.
inline long dma_unmap(uint32_t space, uint32_t dev)
{
  Zv::Utcb *u = Zv::utcb();
  u->values[0] = Zv::Dma::Op_unmap;
  u->values[1] = 0;
  u->values[2] = dev;
  u->values[3] = 0;
  u->values[4] = 0x1000;
  u->values[5] = u->values[6] = 0;
  return ask(space, Zv::Msg_tag(ZV_PROTO_DMA_SPACE_USER, 7, 0, 0));
}

inline long debug_dump(uint32_t alloc)
{
  Zv::utcb()->values[0] = 0;
  return ask(alloc, Zv::Msg_tag(ZV_PROTO_DEBUG, 1, 0, 0));
}

// A thread of this task in the capability slot, with the n-th UTCB of
// the task's area, paged by the region map, to start at entry on the
// stack once a scheduler runs it.
inline bool new_thread(uint32_t slot, unsigned n, void (*entry)(), uint32_t *stack_top)
{
  using namespace Ktest;
  return create_thread(slot) == 0
         && control_bind(slot, 1, Utcb_area + n * sizeof(Zv::Utcb), Own_rm, Own_rm) == 0
         && ex_regs(sel(slot), 0, reinterpret_cast<uint32_t>(entry),
                    reinterpret_cast<uint32_t>(stack_top)) == 0;
}

// The same, started on the CPU.
inline bool start_thread(uint32_t slot, unsigned n, void (*entry)(), uint32_t *stack_top,
                         unsigned cpu)
{ return new_thread(slot, n, entry, stack_top) && Ktest::run_thread(slot, 1, 1U << cpu) == 0; }

// A client's cases, run one after the other with a line each.
struct Case
{
  char const *name;
  bool (*run)();
};

// How many of the cases passed.
template<unsigned N>
unsigned run_cases(Case const (&cases)[N])
{
  unsigned passed = 0;
  for (Case const &c : cases)
    passed += Ktest::check(c.name, c.run());
  return passed;
}

// The client's last line; then it waits for ever.
[[noreturn]] inline void done(unsigned passed, unsigned cases)
{
  Ktest::out << "KT: done " << passed << "/" << cases << "\n";
  for (;;)
    Zv::receive(uint32_t(ZV_INVALID_CAP));
}

using Ktest::sleep_ms;

// Racing threads: one per CPU that is up, at most four, each running the
// body with its number once all have started.
enum : unsigned { Max_racers = 4, Racer_stack_words = 1024 };

struct Race
{
  void (*body)(unsigned);
  unsigned volatile finished;
  bool volatile go;
};

inline Race race;
inline uint32_t racer_stacks[Max_racers][Racer_stack_words] __attribute__((aligned(8)));

template<unsigned Id>
void racer_entry()
{
  while (!race.go)
    ;
  race.body(Id);
  __atomic_add_fetch(&race.finished, 1, __ATOMIC_RELEASE);
  for (;;)
    Zv::receive(uint32_t(ZV_INVALID_CAP));
}

// Runs the racers in the thread slots from first_slot, with the UTCBs
// from the second on; answers how many ran, 0 when they could not start
// or did not all end within 30 s.
inline unsigned run_racers(void (*body)(unsigned), uint32_t first_slot)
{
  static void (*const entries[Max_racers])() = {racer_entry<0>, racer_entry<1>,
                                                racer_entry<2>, racer_entry<3>};
  unsigned n = __builtin_popcount(Ktest::settled_cpu_mask());
  n = n > unsigned(Max_racers) ? unsigned(Max_racers) : n;
  race.body = body;
  for (unsigned i = 0; i < n; ++i)
    if (!start_thread(first_slot + i, i + 1, entries[i], racer_stacks[i] + Racer_stack_words, i))
      return 0;
  race.go = true;
  for (unsigned t = 0; t < 3000 && race.finished < n; ++t)
    sleep_ms(10);
  if (race.finished < n)
    return 0;
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  return n;
}

}
