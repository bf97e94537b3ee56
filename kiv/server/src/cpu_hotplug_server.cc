/*
 * Connects the scheduler's CPU interrupt to this object and passes each one on to the scheduler
 * proxies. The constructor creates the IRQ, attaches it to the main thread and only then binds it
 * to the scheduler, giving up at the first failure.
 */
#include "cpu_hotplug_server.h"

#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/icu_protocol.h>
#include <zv/map_item.h>
#include <zv/protocols.h>

#include "cap_slot_alloc.h"
#include "dbg.h"
#include "kernel_calls.h"
#include "own_env.h"
#include "sched_proxy.h"
#include "sys.h"

namespace Kiv {

namespace {

enum : uint32_t { Op_irq_bind = 0x10 };

// A call can fail in the IPC itself or with a negative label in the answer.
bool failed(Zv::Msg_tag t) { return t.has_error() || t.label() < 0; }

}

Cpu_hotplug_server::Cpu_hotplug_server() : _irq(Cap_slot_alloc::instance().alloc())
{
  if (_irq & ZV_INVALID_CAP_BIT)
    {
      fatal.printf("Could not allocate capability for CPU hotplug\n");
      return;
    }
  if (failed(factory_create_irq(own_env->factory, _irq)))
    {
      fatal.printf("Could not allocate IRQ for CPU hotplug\n");
      return;
    }
  Zv::Utcb *u = utcb();
  u->values[0] = Op_irq_bind;
  // The IRQ's label is this object's address, so the object must not move or die while attached.
  u->values[1] = reinterpret_cast<uintptr_t>(static_cast<Zv::Epiface *>(this));
  Zv::Map_item::obj(ZV_BASE_THREAD_CAP, ZV_CAP_FPAGE_R).put(u, 2);
  if (failed(sys_call(_irq, Zv::Msg_tag(ZV_PROTO_KOBJECT, 2, 1, 0)).tag))
    {
      fatal.printf("Could not attach to CPU hotplug IRQ\n");
      return;
    }
  u->values[0] = Zv::Icu_ops::Op_bind;
  u->values[1] = 0;
  Zv::Map_item::obj(_irq, ZV_CAP_FPAGE_RWS).put(u, 2);
  if (failed(sys_call(own_env->scheduler, Zv::Msg_tag(ZV_PROTO_IRQ, 2, 1, 0)).tag))
    fatal.printf("Could not bind CPU hotplug IRQ to scheduler\n");
}

void Cpu_hotplug_server::handle_irq()
{
  for (Sched_proxy *p = Sched_proxy::all().front(); p;
       p = p->cxx::H_list_item_t<Sched_proxy>::next_item())
    {
      // The rescan comes first, so that a notified client finds the new CPU state.
      p->rescan_cpus();
      p->notify();
    }
}

Zv::Msg_tag Cpu_hotplug_server::dispatch(Zv::Msg_tag, uint32_t, Zv::Utcb *)
{
  handle_irq();
  return Zv::Msg_tag(-ZV_ENOREPLY, 0, 0, 0);
}

}
