/*
 * Turns messages on the interrupt-controller object into operations on interrupt chips.
 * Icu_pfc::kinvoke takes the platform label itself and passes the rest to Icu::kinvoke, which
 * checks the protocol label; icu_invoke then has decode vet the request before it picks the
 * operation. Pins are found through the global Irq_mgr::mgr, and a null manager counts as a
 * machine without interrupts. Unbind, masking and mode changes compare a line's chip and pin again
 * under the line's lock, since the line can move after the lookup.
 */
#include "icu.h"

#include <new>
#include <stdio.h>
#include <zv/cap_selector.h>
#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/ipc_error.h>

#include "globals.h"
#include "irq_chip.h"
#include "irq_mgr.h"
#include "irq_object.h"
#include "obj_space.h"
#include "platform.h"
#include "spin_lock.h"
#include "task.h"
#include "thread.h"

using Zv::Msg_tag;

namespace {

// Raw bytes, so that the constructor, which registers the object, runs when init asks for it and
// not during static initialisation, and no destructor runs at exit.
alignas(Icu_pfc) unsigned char icu_storage[sizeof(Icu_pfc)];
constinit Icu_pfc *the_icu = nullptr;

Msg_tag ok(unsigned words) { return Msg_tag(0, words, 0, 0); }

}

constinit Kobject_type const Icu::Type{nullptr};

namespace {
constinit Dyn_type_base const icu_pfc_bases[] = {{&Icu::Type, 0}};
}

constinit Kobject_type const Icu_pfc::Type{"Icu/Pfc", icu_pfc_bases, 1, sizeof(Icu_pfc)};

Icu::Icu() { Initial_kobjects::register_obj(this, Initial_kobjects::Icu); }

// ------------------------------------------------------- protocol helpers

bool Icu::decode(Msg_tag tag, Zv::Utcb const *in, Mword *op, Msg_tag *reply)
{
  unsigned const w = tag.words();
  if (!w)
    {
      *reply = error(ZV_EMSGTOOSHORT);
      return false;
    }
  *op = in->values[0];
  // Decided before the length checks, so even an overlong mask request decodes and goes
  // unanswered. Only a request with no words at all fails, as it holds no operation.
  if (*op == Op_mask || *op == Op_unmask)
    return true;
  // Words and items are limited together: 1 word with 63 items makes 64 and is refused, 60 with 3
  // makes 63 and passes.
  if (w + tag.items() >= 64)
    {
      *reply = error(ZV_EMSGTOOSHORT);
      return false;
    }

  unsigned min_words;
  unsigned min_items = 0;
  switch (*op)
    {
    // The minimum counts the operation word itself: bind needs operation and pin, plus the item
    // that names the IRQ object.
    case Op_bind:
    case Op_unbind:   min_words = 2; min_items = 1; break;
    case Op_info:     min_words = 1; break;
    case Op_msi_info: min_words = 4; break;
    case Op_set_mode: min_words = 3; break;
    default:
      *reply = error(ZV_ENOSYS);
      return false;
    }
  if (w < min_words || tag.items() < min_items)
    {
      *reply = error(ZV_EMSGTOOSHORT);
      return false;
    }
  return true;
}

Irq_object *Icu::irq_of_item(Msg_tag tag, Zv::Utcb const *in, Zv::Utcb *out, bool need_w,
                             Msg_tag *reply)
{
  // The item word and its flexpage both lie in MR0-MR62.
  unsigned const w = tag.words();
  // After two plain words the item sits in values[2] and its flexpage in values[3]. The bound is
  // tested first because the later conditions read both; 62 words would put the flexpage at index
  // 63.
  if (!tag.items() || w + 2 > Zv::Utcb::Max_words || !in->values[w]
      || Zv_fpage(in->values[w + 1]).type() != Zv_fpage::Obj)
    {
      out->error = Zv::Ipc_error::Snd_overflow;
      *reply = Msg_tag(Msg_tag::Error);
      return nullptr;
    }

  Mem_space *const sp = Thread::current_thread()->space();
  if (!sp || sp == Thread::kernel_space())
    {
      *reply = error(ZV_EINVAL);
      return nullptr;
    }
  Zv_fpage const fp(in->values[w + 1]);
  Obj_space::Cap const c = Task::of(sp)->obj_space()->lookup(fp.address() >> ZV_CAP_SHIFT);
  // An empty slot and an object of another kind end alike, in -ZV_EINVAL; the rights are looked at
  // only after that.
  Irq_object *irq = c.obj ? Irq_object::from(c.obj) : nullptr;
  if (!irq)
    {
      *reply = error(ZV_EINVAL);
      return nullptr;
    }
  if (need_w && !(c.rights & ZV_CAP_FPAGE_W))
    {
      *reply = error(ZV_EPERM);
      return nullptr;
    }
  return irq;
}

// ------------------------------------------------------- the ICU protocol

Msg_tag Icu::kinvoke(Mword, Mword, Kernel_entry_frame *f, Zv::Utcb const *in, Zv::Utcb *out)
{
  Msg_tag const tag = Kobject_helper::tag(f);
  if (tag.label() != Protocol)
    return error(ZV_EBADPROTO);
  return icu_invoke(tag, in, out);
}

Msg_tag Icu::icu_invoke(Msg_tag tag, Zv::Utcb const *in, Zv::Utcb *out)
{
  Mword op;
  Msg_tag reply;
  if (!decode(tag, in, &op, &reply))
    return reply;

  Irq_mgr *const mgr = Irq_mgr::mgr;
  switch (op)
    {
    case Op_bind:
      return bind(tag, in, out);
    case Op_unbind:
      return unbind(tag, in, out);
    case Op_info:
      {
        Mword const irqs = mgr ? mgr->nr_irqs() : 0;
        Mword const msis = mgr ? mgr->nr_msis() : 0;
        out->values[0] = msis ? Mword(Info_has_msi) : 0;
        out->values[1] = irqs;
        out->values[2] = msis;
        return ok(3);
      }
    case Op_msi_info:
      {
        if (!mgr || !mgr->nr_msis())
          return error(ZV_ENOSYS);
        Mword const irq = in->values[1];
        // The source is 64 bits wide and comes in two words, low half first: 0x10 and 0x1 give
        // 0x100000010.
        Unsigned64 const source = in->values[2] | (Unsigned64(in->values[3]) << 32);
        Irq_mgr::Msi_info info{};
        int const r = mgr->msi_info(irq, source, &info);
        if (r < 0)
          return Msg_tag(r, 0, 0, 0);
        out->values[0] = Mword(info.addr);
        out->values[1] = Mword(info.addr >> 32);
        out->values[2] = info.data;
        out->values[3] = 0;
        return Msg_tag(r, 4, 0, 0);
      }
    case Op_unmask:
    case Op_mask:
      if (mask_request(tag))
        mask_irq(in->values[1], op == Op_mask);
      return no_reply();
    case Op_set_mode:
      return set_mode(in->values[1], in->values[2]);
    }
  return error(ZV_ENOSYS);
}

Msg_tag Icu::bind(Msg_tag tag, Zv::Utcb const *in, Zv::Utcb *out)
{
  Msg_tag reply;
  Irq_object *irq = irq_of_item(tag, in, out, true, &reply);
  if (!irq)
    return reply;

  Mword const nr = in->values[1];
  bool attached = false;
  {
    Lock_guard g(irq->lock());
    // The object leaves its old pin before the new one is tried, so a bind that fails afterwards
    // leaves it detached.
    irq->chip()->detach_irq(irq);
    // Marked before attach makes the line reachable through the pin, because mask_irq skips lines
    // without the mark.
    irq->mark_user();
    if (Irq_mgr::mgr)
      {
        Irq_mgr::Chip_pin const cp = Irq_mgr::mgr->chip_pin(nr);
        attached = cp.chip && cp.chip->attach(irq, cp.pin, true);
        if (attached)
          cp.chip->set_cpu(cp.pin, 0);
      }
  }
  return attached ? ok(0) : error(ZV_EINVAL);
}

// Only the line of the IRQ object that the request names leaves the pin:
// whatever else is attached there (the kernel's own lines, another
// program's IRQ) stays.
Msg_tag Icu::unbind(Msg_tag tag, Zv::Utcb const *in, Zv::Utcb *out)
{
  Msg_tag reply;
  // Unlike bind, unbind asks for no W right on the capability.
  Irq_object *irq = irq_of_item(tag, in, out, false, &reply);
  if (!irq)
    return reply;
  if (!Irq_mgr::mgr)
    return ok(0);

  Irq_mgr::Chip_pin const cp = Irq_mgr::mgr->chip_pin(in->values[1]);
  Lock_guard g(irq->lock());
  if (cp.chip && irq->chip() == cp.chip && irq->pin() == cp.pin)
    irq->chip()->detach_irq(irq);
  return ok(0);
}

Msg_tag Icu::set_mode(Mword nr, Mword mode)
{
  Irq_mgr::Chip_pin const cp = Irq_mgr::mgr ? Irq_mgr::mgr->chip_pin(nr)
                                            : Irq_mgr::Chip_pin{nullptr, 0};
  // The manager may name a pin number that the chip does not have, so the range is checked before
  // the chip is touched.
  if (!cp.chip || cp.pin >= cp.chip->nr_irqs())
    return error(ZV_EINVAL);
  int const r = cp.chip->set_mode(cp.pin, Irq_chip::Mode(mode));
  // The handler follows what the chip reports now, not the mode asked for, so it fits the pin also
  // when set_mode returned an error.
  if (Irq_line *line = cp.chip->irq(cp.pin))
    {
      Lock_guard g(line->lock());
      if (line->chip() == cp.chip && line->pin() == cp.pin)
        line->select_hit_handler(cp.chip->is_edge_triggered(cp.pin));
    }
  return Msg_tag(r, 0, 0, 0);
}

// Only lines that user level attached: the kernel's own (the tick, the
// UART, the IPIs) are not user level's to mask.
void Icu::mask_irq(Mword nr, bool mask)
{
  if (!Irq_mgr::mgr)
    return;
  Irq_mgr::Chip_pin const cp = Irq_mgr::mgr->chip_pin(nr);
  if (!cp.chip)
    return;
  Irq_line *line = cp.chip->irq(cp.pin);
  if (!line || !line->is_user())
    return;
  Lock_guard g(line->lock());
  if (line->chip() != cp.chip || line->pin() != cp.pin)
    return;
  if (mask)
    line->mask();
  else
    line->unmask();
}

// ------------------------------------------------------- platform control

Icu_pfc::~Icu_pfc()
{ printf("WARNING: tried to delete kernel ICU object.\n         The system is now useless\n"); }

Msg_tag Icu_pfc::kinvoke(Mword flags, Mword rights, Kernel_entry_frame *f, Zv::Utcb const *in,
                         Zv::Utcb *out)
{
  Msg_tag const tag = Kobject_helper::tag(f);
  if (tag.label() == Pfc_protocol)
    return platform_control(tag, in);
  return Icu::kinvoke(flags, rights, f, in, out);
}

Msg_tag Icu_pfc::platform_control(Msg_tag tag, Zv::Utcb const *in)
{
  if (!tag.words())
    return error(ZV_EMSGTOOSHORT);
  switch (in->values[0])
    {
    case Pfc_suspend:
      return error(ZV_EBUSY);
    case Pfc_shutdown:
      if (tag.words() != 2)
        return error(ZV_EINVAL);
      if (in->values[1] == Shutdown_off)
        Platform::power_off();
      else if (in->values[1] == Shutdown_reset)
        Platform::reset();
      // Reached by an unknown shutdown kind, and also when power_off returns because the machine
      // stayed on.
      return error(ZV_ENOSYS);
    case Pfc_cpu_op:
      return ok(0);
    default:
      return error(ZV_ENOSYS);
    }
}

void Icu_pfc::init()
{
  // A second call must not construct again: the slot is taken by then and register_obj would stop
  // the kernel.
  if (!the_icu)
    the_icu = new (icu_storage) Icu_pfc();
}

Icu_pfc *Icu_pfc::icu() { return the_icu; }
