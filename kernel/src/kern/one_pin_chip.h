// A chip with one software pin and no hardware: the face through which
// the virtual log and the scheduler object serve the ICU protocol. At
// most one IRQ object is bound to the pin; the owner fires it (keys
// arrived, a CPU came online).
#pragma once

#include <zv/msg_tag.h>
#include <zv/utcb.h>

#include "irq_chip.h"
#include "irq_line.h"
#include "types.h"

class One_pin_chip : public Soft_irq_chip
{
public:
  constexpr One_pin_chip() = default;

  // The bound line leaves the pin (to the detached-line chip).
  void detach_irq(Irq_line *line) override;

  Irq_line *bound() const { return __atomic_load_n(&_bound, __ATOMIC_ACQUIRE); }
  // Where the bound line is kept, for those that fire it themselves.
  Irq_line *const *bound_slot() const { return &_bound; }
  // The bound line's hit handler, if one is bound (interrupts off).
  void hit_bound()
  {
    if (Irq_line *l = bound())
      l->hit();
  }

  // The ICU protocol on pin 0 (the label checked by the caller).
  Zv::Msg_tag icu_invoke(Zv::Msg_tag tag, Zv::Utcb const *in, Zv::Utcb *out);

protected:
  ~One_pin_chip() = default;

private:
  Zv::Msg_tag bind(Zv::Msg_tag tag, Zv::Utcb const *in, Zv::Utcb *out);
  Zv::Msg_tag unbind(Zv::Msg_tag tag, Zv::Utcb const *in, Zv::Utcb *out);

  Irq_line *_bound = nullptr;
};
