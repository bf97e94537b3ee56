/*
 * Serves the ICU protocol for a single pin whose binding is the atomic slot _bound. icu_invoke
 * decodes a request and passes binding and unbinding to helpers that work under the IRQ object's
 * lock, while masking and mode changes go to the line found in the slot. Slot and line are kept in
 * step by order: bind prepares the line before publishing it, and detach_irq empties the slot
 * before handing the line to the detached chip.
 */
#include "one_pin_chip.h"

#include <zv/error_codes.h>

#include "icu.h"
#include "irq_object.h"
#include "spin_lock.h"

using Zv::Msg_tag;

void One_pin_chip::detach_irq(Irq_line *line)
{
  if (line->chip() != this || line->pin() != 0)
    return;
  Irq_line *expected = line;
  // The slot is cleared only if it still holds this line, so a late detach cannot evict another
  // one.
  if (__atomic_compare_exchange_n(&_bound, &expected, nullptr, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE))
    line->set_chip(&Soft_irq_chip::detached, 0);
}

Msg_tag One_pin_chip::icu_invoke(Msg_tag tag, Zv::Utcb const *in, Zv::Utcb *out)
{
  Mword op;
  Msg_tag reply;
  if (!Icu::decode(tag, in, &op, &reply))
    return reply;

  switch (op)
    {
    case Icu::Op_bind:
      return bind(tag, in, out);
    case Icu::Op_unbind:
      return unbind(tag, in, out);
    case Icu::Op_info:
      out->values[0] = 0;
      out->values[1] = 1;
      out->values[2] = 0;
      return Msg_tag(0, 3, 0, 0);
    case Icu::Op_msi_info:
      return Icu::error(ZV_ENOSYS);
    case Icu::Op_unmask:
    case Icu::Op_mask:
      if (Icu::mask_request(tag) && in->values[1] == 0)
        if (Irq_line *l = bound())
          op == Icu::Op_mask ? l->mask() : l->unmask();
      return Icu::no_reply();
    case Icu::Op_set_mode:
      {
        if (in->values[1] != 0)
          return Icu::error(ZV_EINVAL);
        int const r = set_mode(0, Irq_chip::Mode(in->values[2]));
        if (Irq_line *l = bound())
          {
            // The line may have left the pin between bound() and taking the lock, so its chip is
            // checked again before its handler changes.
            Lock_guard g(l->lock());
            if (l->chip() == this)
              l->select_hit_handler(is_edge_triggered(0));
          }
        return Msg_tag(r, 0, 0, 0);
      }
    }
  return Icu::error(ZV_ENOSYS);
}

Msg_tag One_pin_chip::bind(Msg_tag tag, Zv::Utcb const *in, Zv::Utcb *out)
{
  Msg_tag reply;
  Irq_object *irq = Icu::irq_of_item(tag, in, out, true, &reply);
  if (!irq)
    return reply;

  Lock_guard g(irq->lock());
  // Detaching comes before the bound() test so that an IRQ already on this pin can be bound here
  // again.
  irq->chip()->detach_irq(irq);
  if (in->values[1] != 0 || bound())
    return Icu::error(ZV_EINVAL);

  irq->mark_user();
  irq->set_chip(this, 0);
  irq->select_hit_handler(is_edge_triggered(0));
  irq->enabled() ? unmask(0) : mask(0);
  // The bound() test was only a snapshot; binds of different IRQs hold different locks, so this
  // exchange from null decides between them.
  Irq_line *expected = nullptr;
  if (!__atomic_compare_exchange_n(&_bound, &expected, static_cast<Irq_line *>(irq), false,
                                   __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    {
      // Another bind won.
      irq->set_chip(&Soft_irq_chip::detached, 0);
      return Icu::error(ZV_EINVAL);
    }
  return Msg_tag(0, 0, 0, 0);
}

// Only the IRQ object that the request names leaves the pin.
Msg_tag One_pin_chip::unbind(Msg_tag tag, Zv::Utcb const *in, Zv::Utcb *out)
{
  Msg_tag reply;
  Irq_object *irq = Icu::irq_of_item(tag, in, out, false, &reply);
  if (!irq)
    return reply;
  if (in->values[1] == 0)
    {
      Lock_guard g(irq->lock());
      if (bound() == irq)
        detach_irq(irq);
    }
  return Msg_tag(0, 0, 0, 0);
}
