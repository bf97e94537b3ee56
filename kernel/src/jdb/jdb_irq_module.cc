// The interrupts in the debugger: the command "R" lists the interrupt
// numbers that have a line attached, and IRQ objects (IRQ senders and
// semaphores) get their summary and their link to the bound thread in
// the object viewer, with the list mode "[IRQs]".

#include "irq_chip.h"
#include "irq_mgr.h"
#include "irq_object.h"
#include "irq_sender.h"
#include "jdb.h"
#include "jdb_kobject.h"
#include "jdb_kobject_handler.h"
#include "jdb_kobject_list.h"
#include "jdb_setup.h"
#include "semaphore_object.h"
#include "string_buffer.h"
#include "thread.h"

namespace {

class Jdb_irq_module : public Jdb_module
{
public:
  Jdb_irq_module() : Jdb_module("INFO") {}

  Action_code action(int, void *&, char const *&, int &) override
  {
    // Any other letter, or an interrupt manager not yet set up, ends the command without output.
    if (_sub != 'l' || !Irq_mgr::mgr)
      return done;
    Jdb::printf("\n");
    Mword const n = Irq_mgr::mgr->nr_irqs();
    for (Mword i = 0; i < n; ++i)
      {
        Irq_mgr::Chip_pin const cp = Irq_mgr::mgr->chip_pin(i);
        // A number without a chip is skipped before its pin is looked up. The rest print in hex
        // and decimal, so number 32 gives "IRQ 20/32".
        if (cp.chip && cp.chip->irq(cp.pin))
          Jdb::printf("IRQ %02lx/%02lu\n", static_cast<unsigned long>(i),
                      static_cast<unsigned long>(i));
      }
    return done;
  }

  int num_cmds() const override { return 1; }
  Cmd const *cmds() const override { return _cmds; }

private:
  char _sub = 0;
  // A member and not a static table, because it holds the address of this object's _sub, where the
  // typed letter lands.
  Cmd const _cmds[1] = {{0, "R", "irq", " [l]ist/[a]ttach: %c", "R{l}\tlist IRQ threads", &_sub}};
};

class Jdb_irq_handler : public Jdb_kobject_handler
{
public:
  Jdb_irq_handler() : Jdb_kobject_handler(&Irq_object::Type) {}

  int show_kobject(Kobject *, int) override { return 1; }

  // The pin, chip and flags come first for each object. A sender then adds its label, thread and
  // pending state, a semaphore its count.
  void show_kobject_short(String_buffer *b, Kobject *o, bool) override
  {
    Irq_object *i = Irq_object::from(o);
    b->printf(" I=%3lx %s F=%x", static_cast<unsigned long>(i->pin()), i->chip()->chip_name(),
              unsigned(i->flags()));
    if (Irq_sender *s = dyn_cast<Irq_sender>(o))
      {
        Kobject *p = parent(o);
        // parent() answers the object itself when no thread is bound, which shows as T=0.
        b->printf(" L=%lx T=%lx Q=%d", static_cast<unsigned long>(s->label()),
                  p == o ? 0UL : static_cast<unsigned long>(p->dbg_id()), int(s->pending()));
      }
    if (Semaphore *s = dyn_cast<Semaphore>(o))
      b->printf(" Q=%ld", static_cast<long>(s->count()));
  }

  // Only a sender with a target leads elsewhere; a semaphore stays its own parent.
  Kobject *parent(Kobject *o) override
  {
    Irq_sender *s = dyn_cast<Irq_sender>(o);
    Thread *t = s ? s->target() : nullptr;
    return t ? static_cast<Kobject *>(t) : o;
  }
};

// The conversion to bool makes the list mode keep just the objects for which from() finds an IRQ
// object.
bool is_irq(Kobject *o) { return Irq_object::from(o); }

}

void Jdb_setup::irq_module()
{
  static Jdb_irq_module m;
  static Jdb_irq_handler h;
  Jdb_kobject::register_handler(&h);
  // Handler and mode are registered by address, so both are static and outlive this call.
  static Jdb_kobject_list::Mode irqs{nullptr, "[IRQs]", is_irq};
  Jdb_kobject_list::add_mode(&irqs);
}
