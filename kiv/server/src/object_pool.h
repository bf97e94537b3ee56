// The registry of the root task's server objects: it hands out their
// capability slots, creates their IPC gates, and deletes an object once
// the kernel reports that its gate died (the deletion IRQ).
#pragma once

#include <stdint.h>

#include "cap_slot_alloc.h"
#include "h_list.h"
#include "server_object.h"

namespace Kiv {

class Object_pool
{
public:
  // Creates the deletion IRQ and binds it to the own thread; a failure
  // ends the root task with exit code 1.
  explicit Object_pool(Cap_slot_alloc *slots);

  // The object's selector; Zv::Out_of_memory without a free slot, the
  // kernel's answer when it makes no gate.
  uint32_t register_server_object(Server_object *o);

  // Deletes every object of the life list whose gate is gone; -1000.
  long handle_deletion_irq();

  cxx::H_list<Server_object> &life() { return _life; }
  Cap_slot_alloc *slots() const { return _slots; }
  Zv::Epiface *deletion_irq() { return &_irq; }

  // The server interface of the request loop: what a request may carry
  // and where it is received.
  static long check_buffer_demand(unsigned caps, bool other_items)
  { return caps > 1 || other_items ? -22 : 0; }
  static uint32_t receive_slot(unsigned index)
  { return index == 0 ? Cap_slot_alloc::Receive_slot << 12 : uint32_t(ZV_INVALID_CAP); }
  // A new slot to receive into in the place of a received capability
  // that an object keeps: the request loop has its one slot only.
  static long replace_receive_slot(unsigned) { return -12; }

  static Object_pool &instance();

private:
  class Irq_ep : public Zv::Epiface
  {
  public:
    Zv::Msg_tag dispatch(Zv::Msg_tag, uint32_t, Zv::Utcb *) override;
    void attach(Object_pool *p, uint32_t cap) { _pool = p; _cap = cap; }
  };

  Cap_slot_alloc *_slots;
  cxx::H_list<Server_object> _life;
  Irq_ep _irq;
};

}
