/*
 * Brings one program to life: the region map and allocator calls prepare its memory, make_stack
 * gives it a stack, and create_and_start builds the kernel objects, hands over capabilities and
 * sets the thread going. The stack size in info must be set before make_stack, and the stack's
 * tables must be complete before create_and_start reads the stack pointer.
 */
#include "kiv_app_model.h"

#include <zv/cap_selector.h>
#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/map_item.h>
#include <zv/program_start.h>
#include <zv/protocols.h>

#include "allocator.h"
#include "app_task.h"
#include "cap_slot_alloc.h"
#include "dataspace.h"
#include "ipc_result.h"
#include "kernel_calls.h"
#include "loader.h"
#include "name_space.h"
#include "object_pool.h"
#include "own_env.h"
#include "region_map.h"
#include "runtime_error.h"
#include "startup.h"
#include "sys.h"

namespace Kiv {

namespace {

enum : uint32_t
{
  Page = 0x1000,
  Prog_prio = 2,
  Thread_control_bind = 0x1210000,      // set pager and exception handler, bind
  Op_ex_regs = 1,
};

char const no_memory[] = "ELF loader could not allocate memory";

// An object flexpage of the capability sel.
uint32_t obj(uint32_t sel, unsigned rights = ZV_CAP_FPAGE_RWS)
{ return (sel & ZV_FPAGE_ADDR_MASK) | Zv_fpage::Obj << ZV_FPAGE_TYPE_SHIFT | rights; }

// Takes a slot from the object pool; an invalid selector means none was left and is raised as
// exhausted memory.
uint32_t new_slot()
{
  uint32_t const s = Object_pool::instance().slots()->alloc();
  if (s & ZV_INVALID_CAP_BIT)
    Zv::throw_out_of_memory();
  return s;
}

}

Kiv_app_model::Kiv_app_model(App_task *a, Cstr p, Cstr t)
: app(a), path(p), args(t), open_file(open_rom_file), names(&root_name_space())
{}

void Kiv_app_model::attach(uint32_t addr, uint32_t size, Dataspace *ds, uint64_t offset,
                           uint32_t flags, char const *text)
{
  if (app->region_map()->attach(&addr, size, flags, ds, offset, 0) < 0)
    Zv::throw_error(-ZV_ENOMEM, text);
}

long Kiv_app_model::reserve_area(uint32_t *addr, uint32_t size, uint32_t flags, unsigned align)
{ return app->region_map()->reserve_area(addr, size, flags, align); }

Dataspace *Kiv_app_model::alloc_ds(uint32_t size, char const *text)
{
  Dataspace *d;
  // Whatever Runtime_error the allocator raises becomes -ZV_ENOMEM with the caller's text.
  try { d = app->allocator()->create_dataspace(size, 0, 0); }
  catch (Zv::Runtime_error const &) { Zv::throw_error(-ZV_ENOMEM, text); }
  // The program's ownership begins here; if that fails, the dataspace is deleted before the error
  // goes on.
  try { app->own(d); }
  catch (...)
    {
      delete d;
      throw;
    }
  return d;
}

void Kiv_app_model::make_stack()
{
  _stack_ds = alloc_ds(info.stack_size, no_memory);
  uintptr_t last;
  size_t avail;
  // Asks for the root task's own address of the last page, writable: for a stack of 0x8000 bytes
  // that is offset 0x7000. Initial_stack wants the page's end, hence the added Page below.
  if (_stack_ds->address(info.stack_size - Page, Dataspace::F_w, &last, &avail) < 0)
    Zv::throw_error(-ZV_ENOMEM, no_memory);
  _stack = Initial_stack(reinterpret_cast<char *>(last) + Page, info.stack_top());
}

void Kiv_app_model::prepare_caps()
{
  Object_pool &pool = Object_pool::instance();
  _parent = pool.register_server_object(app);
  _region_map = app->region_map()->obj_cap();
  app->task = new_slot();
  app->thread = new_slot();
}

void Kiv_app_model::map_named_caps(uint32_t task)
{
  Named_slots slots;
  names->for_each([&](Entry const &e) {
    // Counts the slot even when the entry is skipped below. Initial_stack::push_tables numbers the
    // names the same way, so both must walk the same entries for the program's table to match its
    // slots.
    uint32_t const dest = slots.next(e.name(), e.name_len());
    uint32_t const cap = e.cap();
    // An entry whose object is gone leaves its slot empty.
    if (!(cap & ZV_INVALID_CAP_BIT))
      ipc_check(task_map(task, dest | ZV_ITEM_MAP, obj(cap, e.rights())));
  });
}

void Kiv_app_model::create_and_start()
{
  prepare_caps();
  Own_env const &env = *own_env;
  uint32_t const task = app->task, thread = app->thread;
  ipc_check(factory_create_task(env.factory, task,
                                Zv_fpage::mem(info.utcb_area, info.utcb_order).raw()));
  ipc_check(factory_create_thread(env.factory, thread));

  // The program's slot on the left, the root task's selector on the right; task and thread are the
  // new program's, not the root task's.
  struct { uint32_t slot, src; } const fixed[] = {
    {ZV_BASE_TASK_CAP, task},
    {ZV_BASE_FACTORY_CAP, env.factory},
    {ZV_BASE_THREAD_CAP, thread},
    {ZV_BASE_SCHEDULER_CAP, env.scheduler},
    {Zv::Prog_parent, _parent},
    {ZV_BASE_LOG_CAP, env.log},
    {Zv::Prog_region_map, _region_map},
    {Zv::Prog_mem_alloc, Allocator::root_allocator().obj_cap()},
    {Zv::Prog_kip_ds, kip_ds->obj_cap()},
  };
  for (auto const &f : fixed)
    ipc_check(task_map(task, f.slot | ZV_ITEM_MAP, obj(f.src)));
  map_named_caps(task);

  // Loaded only after the mappings, which use the same registers.
  Zv::Utcb *u = utcb();
  u->values[0] = Thread_control_bind;
  u->values[1] = Zv::Prog_region_map;   // pager
  u->values[2] = Zv::Prog_region_map;   // exception handler
  u->values[3] = u->values[4] = 0;
  u->values[5] = info.utcb_area;        // the main thread's UTCB
  Zv::Map_item{ZV_ITEM_MAP, obj(task)}.put(u, 6);
  ipc_check(sys_call(thread, Zv::Msg_tag(ZV_PROTO_THREAD, 6, 1, 0)).tag);

  ipc_check(sched_run_thread(env.scheduler, thread | ZV_CAP_FPAGE_R, Prog_prio));

  // The start address and stack pointer go in last, once capabilities, binding and priority are in
  // place. The scheduler call used the same registers, so they are loaded again.
  u->values[0] = Op_ex_regs;
  u->values[1] = info.start;
  u->values[2] = _stack.sp();
  sys_call(thread, Zv::Msg_tag(ZV_PROTO_THREAD, 3, 0, 0));
}

}
