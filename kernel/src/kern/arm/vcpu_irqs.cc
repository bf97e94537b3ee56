/*
 * Binds two level-triggered per-CPU interrupts on the CPU that setup is called for, and handles
 * their hits. A handler offers the event to the current thread through vcpu_irq_upcall and
 * acknowledges the line last. The timer is masked before the offer; the maintenance source is shut
 * off only when the offer is refused.
 */
#include "vcpu_irqs.h"

#include <new>
#include <stdio.h>

#include "irq_chip.h"
#include "irq_line.h"
#include "irq_mgr.h"
#include "kassert.h"
#include "per_cpu_data.h"
#include "thread.h"
#include "timer_regs.h"
#include "vgic.h"

namespace {

enum : Mword
{
  Cntv_enable = 1,
  Cntv_imask = 2,
  Cntv_istatus = 4,
};

struct Vcpu_irq_set
{
  Irq_line_simple vtimer{Vcpu_irqs::vtimer_hit};
  Irq_line_simple maintenance{Vcpu_irqs::maintenance_hit};
};

DEFINE_PER_CPU constinit Per_cpu<Vcpu_irq_set> lines;

Mword const Guest = Thread_ext_vcpu_enabled | Thread_vcpu_user;

}

void Vcpu_irqs::setup(unsigned cpu)
{
  Vcpu_irq_set &s = lines.cpu(cpu);
  // CPU 0 uses the constant-initialised set; the others construct theirs in place.
  if (cpu != 0)
    new (&s) Vcpu_irq_set();
  struct { Irq_line *line; Mword irq; } const l[] = {
    {&s.vtimer, Vtimer_irq}, {&s.maintenance, Maintenance_irq},
  };
  for (auto const &e : l)
    {
      bool const bound = Irq_mgr::mgr->alloc_percpu(cpu, e.line, e.irq, false);
      assert(bound && "Irq_mgr::mgr->alloc(this, _irq, false)");
      (void)bound;
      e.line->chip()->set_mode_percpu(cpu, e.line->pin(), Irq_chip::Mode::level());
      e.line->set_enabled();
      e.line->chip()->unmask_percpu(cpu, e.line->pin());
    }
  printf("Allocate ARM PPI %d to virtual %d\n", int(Vtimer_irq), int(Virq_timer));
}

void Vcpu_irqs::vtimer_hit(Irq_line *line, Mword)
{
  // The timer of the context that runs now, if it is the one that fires.
  Mword const ctl = Timer_regs::cntv_ctl();
  if ((ctl & (Cntv_enable | Cntv_imask | Cntv_istatus)) == (Cntv_enable | Cntv_istatus))
    {
      // The line is level-triggered, so an unmasked timer would interrupt again after the ack: 5
      // becomes 7.
      Timer_regs::set_cntv_ctl(ctl | Cntv_imask);
      Thread::current_thread()->vcpu_irq_upcall(Virq_timer);
    }
  line->ack();
}

void Vcpu_irqs::maintenance_hit(Irq_line *line, Mword)
{
  Thread *t = Thread::current_thread();
  // When no upcall is made the interface is switched off, or its level-triggered interrupt could
  // stay asserted after the ack.
  if (!t->vcpu_irq_upcall(Virq_maintenance))
    if (Vgic *g = Vgic::vgic())
      {
        // No guest to tell now: its interface rests in its state area.
        if ((t->state() & Guest) == Guest)
          g->save_and_disable(&t->vcpu_ext()->vgic);
        else
          g->disable();
      }
  line->ack();
}
