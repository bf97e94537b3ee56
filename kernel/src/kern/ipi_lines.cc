/*
 * Gives each CPU its own four interrupt lines and attaches them to that CPU's row of the IPI pins
 * through the interrupt manager. Two lines run Thread handlers directly; the other two count the
 * receipt, then enter the debugger or run the tick.
 */
#include "ipi_lines.h"

#include "ipi.h"
#include "irq_line.h"
#include "irq_mgr.h"
#include "jdb_hook.h"
#include "kassert.h"
#include "per_cpu_data.h"
#include "thread.h"
#include "timer_tick.h"

namespace {

struct Ipi_set
{
  Irq_line_simple remote_rq_ipi{Thread::handle_remote_rq_ipi};
  Irq_line_simple glbl_remote_rq_ipi{Thread::handle_glbl_remote_rq_ipi};
  Irq_line_simple debug_ipi{[](Irq_line *, Mword) {
    Ipi::count_received(current_cpu());
    enter_debugger_ipi();
  }};
  Irq_line_simple timer_ipi{[](Irq_line *, Mword) {
    Ipi::count_received(current_cpu());
    Timer_tick::account_and_schedule();
  }};
};

DEFINE_PER_CPU constinit Per_cpu<Ipi_set> ipis;

}

void Ipi_lines::setup(unsigned cpu)
{
  Ipi_set &s = ipis.cpu(cpu);
  // CPU 0 keeps its constant-initialized set; other CPUs construct theirs in place before a line
  // is attached.
  if (cpu != 0)
    new (&s) Ipi_set();
  // Enabled first, so that binding unmasks the pin of this CPU.
  struct { Irq_line *line; Ipi::Message irq; } const lines[] = {
    {&s.remote_rq_ipi, Ipi::Request}, {&s.glbl_remote_rq_ipi, Ipi::Global_request},
    {&s.debug_ipi, Ipi::Debug}, {&s.timer_ipi, Ipi::Timer},
  };
  for (auto const &l : lines)
    {
      l.line->set_enabled();
      // Kept outside the assert, so the attach does not depend on assertions being compiled in.
      bool bound = Irq_mgr::mgr->alloc_percpu(cpu, l.line, l.irq, true);
      assert(bound);
    }
}
