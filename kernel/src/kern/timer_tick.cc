/*
 * Drives the scheduling tick: setup attaches one static line object to a CPU's timer pin, enable
 * opens the pin, and handle then runs on each hit. A hit re-arms the timer and, on the boot CPU,
 * moves the clock before the expired timeouts are looked for.
 */
#include "timer_tick.h"

#include <new>

#include "context.h"
#include "exec_trace.h"
#include "jdb_hook.h"
#include "kassert.h"
#include "kernel_console.h"
#include "kernel_uart.h"
#include "kip.h"
#include "irq_mgr.h"
#include "panic.h"
#include "rcu.h"
#include "ready_queue.h"
#include "timeout_queue.h"
#include "timer.h"
#include "vkey.h"

constinit Timer_tick Timer_tick::_tick;
constinit bool Timer_tick::_constructed = false;

Timer_tick *Timer_tick::instance()
{
  assert(_constructed);
  return &_tick;
}

void Timer_tick::setup(unsigned cpu)
{
  if (cpu == Cpu_number::boot_cpu())
    {
      assert(!_constructed);
      new (&_tick) Timer_tick();
      _constructed = true;
    }
  // Other CPUs attach the object that the boot CPU built, so its setup has to come first.
  assert(_constructed);

  Irq_mgr::Chip_pin cp{nullptr, 0};
  if (Irq_mgr::mgr)
    cp = Irq_mgr::mgr->chip_pin(Timer::irq());
  if (!cp.chip || !cp.chip->attach_percpu(cpu, &_tick, cp.pin, false))
    panic("Could not allocate scheduling IRQ %d\n", static_cast<int>(Timer::irq()));
  cp.chip->set_mode_percpu(cpu, cp.pin, Irq_chip::Mode::level());
}

void Timer_tick::enable(unsigned cpu)
{
  Timer_tick *t = instance();
  t->chip()->unmask_percpu(cpu, t->pin());
  Timer::enable();
}

void Timer_tick::disable(unsigned cpu)
{
  Timer_tick *t = instance();
  t->chip()->mask_percpu(cpu, t->pin());
}

void Timer_tick::poll_console()
{
  Kernel_console *cons = Kernel_console::console();
  if (cons->char_avail() > 0 && !Vkey::check())
    enter_debugger("SERIAL_ESC");
}

void Timer_tick::handle(Irq_line *line, Mword)
{
  // Re-armed before the ack: the pin is level triggered and would otherwise still be raised.
  Timer::next_tick();
  line->ack();

  if (current_cpu() == Cpu_number::boot_cpu())
    {
      Kip::k()->add_clock_us(Timer::Tick_us);
      if (Kernel_uart::esc_key_check
          || Kernel_uart::serial_esc_mode == Kernel_uart::Serial_esc_noirq)
        poll_console();
    }
  Exec_trace::timer_tick();
  account_and_schedule();
}

void Timer_tick::account_and_schedule()
{
  Context *c = current();
  unsigned const cpu = c->cpu();
  c->consume_time(Timer::Tick_us);

  bool resched = Rcu::do_pending_work(cpu);
  // The timeouts run even if RCU has already asked for a schedule, or one is in progress.
  resched |= timeout_queue.cpu(cpu).run(Kip::k()->clock_us());
  if (!resched || Sched_context::rq.cpu(cpu).schedule_in_progress)
    return;

  c->schedule();
  // Reads the CPU again, since cpu was taken before the switch.
  assert(timeslice_timeout.cpu(current_cpu())->is_set());
}
