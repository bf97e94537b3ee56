/*
 * Gives server objects a slot and a gate and deletes them once the gate has died. The constructor
 * makes an interrupt object, binds it to the running thread and then registers it for deletions;
 * its dispatch ends in a walk over the life list. The walk goes by the selector that registration
 * stored in the object, so an object without one is left alone.
 */
#include "object_pool.h"

#include <zv/error_codes.h>
#include <zv/map_item.h>
#include <zv/protocols.h>

#include "fatal.h"
#include "ipc_result.h"
#include "kernel_calls.h"
#include "own_env.h"
#include "runtime_error.h"
#include "sys.h"

namespace Kiv {

namespace {

enum : uint32_t { Op_irq_bind = 0x10, Op_register_del_irq = 5 };

bool failed(Zv::Msg_tag t) { return t.has_error() || t.label() < 0; }

}

Object_pool::Object_pool(Cap_slot_alloc *slots) : _slots(slots)
{
  uint32_t const irq = _slots->alloc();
  if (irq & ZV_INVALID_CAP_BIT)
    fatal_log_exit("Kiv::Object_pool: Failed to allocate capability\n");
  if (failed(factory_create_irq(own_env->factory, irq)))
    fatal_log_exit("Kiv::Object_pool: Failed to create IRQ\n");

  Zv::Utcb *u = utcb();
  u->values[0] = Op_irq_bind;
  u->values[1] = reinterpret_cast<uintptr_t>(&_irq);
  Zv::Map_item::obj(ZV_BASE_THREAD_CAP, ZV_CAP_FPAGE_R).put(u, 2);
  Zv::Msg_tag t = sys_call(irq, Zv::Msg_tag(ZV_PROTO_KOBJECT, 2, 1, 0)).tag;
  if (failed(t) || t.items() > 31)
    fatal_log_exit("Kiv::Object_pool: Failed to bind IRQ\n");
  _irq.attach(this, irq | Zv::Epiface::Pool_made);

  // Registration comes after binding, so that a deletion finds the interrupt already bound to the
  // thread.
  u->values[0] = Op_register_del_irq;
  Zv::Map_item::obj(irq, ZV_CAP_FPAGE_RWS).put(u, 1);
  if (failed(sys_call(ZV_BASE_THREAD_CAP, Zv::Msg_tag(ZV_PROTO_THREAD, 1, 1, 0)).tag))
    fatal_log_exit("Kiv::Object_pool: Failed to register deletion IRQ\n");
}

uint32_t Object_pool::register_server_object(Server_object *o)
{
  uint32_t const sel = _slots->alloc();
  if (sel & ZV_INVALID_CAP_BIT)
    Zv::throw_out_of_memory();
  // Without its gate the object cannot be reached: the failure is the
  // answer, and the slot is free again.
  long const r = ipc_result(factory_create_gate(own_env->factory, sel,
                                                reinterpret_cast<uintptr_t>(o)));
  if (r < 0)
    {
      _slots->free(sel);
      Zv::throw_error(r);
    }
  // Set once the gate exists: an object whose registration failed is left with its old _cap and
  // does not name a slot that was freed.
  o->_pool = this;
  o->_cap = sel | Zv::Epiface::Pool_made;
  return sel;
}

long Object_pool::handle_deletion_irq()
{
  // Deleting an object may delete the objects behind it that it made:
  // the walk goes on from the last object that stays.
  Server_object *kept = nullptr;
  // With A, B and C in the list, B dead and C deleted along with it, the walk goes on from A and
  // ends.
  for (Server_object *o = _life.front(); o; o = kept ? kept->next_item() : _life.front())
    if (!(o->obj_cap() & ZV_INVALID_CAP_BIT) && !cap_is_valid(o->obj_cap()))
      delete o;
    else
      kept = o;
  return -ZV_ENOREPLY;
}

Object_pool &Object_pool::instance()
{
  static Object_pool pool(&Cap_slot_alloc::instance());
  return pool;
}

Zv::Msg_tag Object_pool::Irq_ep::dispatch(Zv::Msg_tag, uint32_t, Zv::Utcb *)
{ return Zv::Msg_tag(_pool->handle_deletion_irq(), 0, 0, 0); }

}
