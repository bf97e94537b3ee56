// The root task's invocations of kernel objects: its task, its thread,
// the factory, the scheduler and the debugger object.
#pragma once

#include <stdint.h>

#include <zv/msg_tag.h>

#include "sched_params.h"

namespace Kiv {

enum : uint32_t
{
  Unmap_other_spaces = 0,
  Unmap_delete_cap = 0x80000002,     // the own capability named by the flexpage
  Unmap_delete_object = 0xc0000002,  // and the kernel object it names
  Map_weak = 0xe8,                   // a map destination's control bits
  Map_grant = 0xea,
};

// Whether the root task's slot holds a capability; an invalid selector
// gives false without asking.
bool cap_is_valid(uint32_t sel);
// Whether two selectors name the same object.
bool cap_same_object(uint32_t a, uint32_t b);

// Names a kernel object for the debugger: the reply tag, or the label -22
// for an invalid selector and -1002 for a name of 240 characters or more,
// both without IPC.
Zv::Msg_tag name_capability(uint32_t sel, char const *name);

// Runs the thread (a selector with rights in its low bits) with the
// parameters: the reply tag; the label -1003 without IPC for an invalid
// selector, -1001 for a reply with more than 31 items.
Zv::Msg_tag sched_run_thread(uint32_t scheduler, uint32_t thread, Sched_params const &p);
// The same on every CPU with the default quantum.
inline Zv::Msg_tag sched_run_thread(uint32_t scheduler, uint32_t thread, unsigned prio)
{ return sched_run_thread(scheduler, thread, Sched_params::everywhere(prio)); }

// Factory requests answered with the new object in the slot.
Zv::Msg_tag factory_create_gate(uint32_t factory, uint32_t slot, uint32_t label);
Zv::Msg_tag factory_create_irq(uint32_t factory, uint32_t slot);
Zv::Msg_tag factory_create_task(uint32_t factory, uint32_t slot, uint32_t utcb_area_fpage);
Zv::Msg_tag factory_create_thread(uint32_t factory, uint32_t slot);

// Lowers the reference count of a gate the root task just made by its own
// capability, so that the gate goes with its clients' last one.
Zv::Msg_tag gate_dec_refcnt(uint32_t gate);

// Maps the source flexpage of the own task into the destination task.
Zv::Msg_tag task_map(uint32_t dest_task, uint32_t dest, uint32_t src_fpage);
// Unmaps one flexpage from the own task's view, with the mask above.
Zv::Msg_tag task_unmap(uint32_t task, uint32_t mask, uint32_t fpage);
// Up to 61 flexpages in one call.
Zv::Msg_tag task_unmap_batch(uint32_t task, uint32_t mask, uint32_t const *fpages, unsigned n);

// Flexpages of the own task revoked from every other task, 61 to a call.
class Unmap_batch
{
public:
  enum : unsigned { Max = 61 };

  Unmap_batch() = default;
  Unmap_batch(Unmap_batch const &) = delete;
  Unmap_batch &operator = (Unmap_batch const &) = delete;
  ~Unmap_batch() { flush(); }

  void add(uint32_t fpage);
  void flush();

private:
  uint32_t _fpages[Max];
  unsigned _n = 0;
};

// Frees a slot the object pool handed out and deletes its capability
// (mask Unmap_delete_cap or Unmap_delete_object); slots outside the
// slot allocator's range are left alone.
void release_cap(uint32_t sel, uint32_t mask);

}
