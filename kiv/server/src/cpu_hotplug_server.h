// The root task's ear for CPUs coming and going: an IRQ bound to the
// kernel scheduler's interrupt, which arrives as a message for this
// object; then every scheduler proxy learns the online CPUs anew and
// tells its client.
#pragma once

#include "epiface.h"

namespace Kiv {

class Cpu_hotplug_server : public Zv::Epiface
{
public:
  // Makes the IRQ and binds it; a failure is reported, and the server
  // then stays deaf.
  Cpu_hotplug_server();

  // The interrupt: no reply.
  Zv::Msg_tag dispatch(Zv::Msg_tag tag, uint32_t label, Zv::Utcb *u) override;
  void handle_irq();

  uint32_t irq() const { return _irq; }

private:
  uint32_t _irq;
};

}
