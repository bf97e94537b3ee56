/*
 * Keeps the table from pins to attached lines and moves lines between a chip and the detached-line
 * chip. A slot is free, reserved or holds a line; attaching fills a free slot and points the line
 * back at its chip and pin, and releasing undoes both. Per-CPU and shared pins share one slot
 * lookup, which also does the range checks.
 */
#include "irq_chip.h"

#include "irq_line.h"
#include "kassert.h"

constinit Soft_irq_chip Soft_irq_chip::detached;

void Irq_chip::mask_percpu(unsigned, Mword pin) { mask(pin); }
void Irq_chip::unmask_percpu(unsigned, Mword pin) { unmask(pin); }
int Irq_chip::set_mode_percpu(unsigned, Mword pin, Mode mode) { return set_mode(pin, mode); }

void Soft_irq_chip::detach_irq(Irq_line *line) { line->set_chip(&detached, 0); }

void Pin_table_chip::init_pins(Mword nr, Mword nr_percpu, void *table)
{
  assert(nr_percpu <= nr);
  _nr = nr;
  _nr_percpu = nr_percpu;
  _percpu = static_cast<Irq_line **>(table);
  _lines = _percpu + nr_percpu * Cpu_rows;
}

// With 48 pins, 32 of them per CPU, pin 2 of CPU 3 is _percpu[3 * 32 + 2], entry 98, while pin 40
// is _lines[8] whatever the CPU. The CPU number is checked for per-CPU pins only.
Irq_line **Pin_table_chip::entry(unsigned cpu, Mword pin) const
{
  if (pin >= _nr)
    return nullptr;
  if (pin >= _nr_percpu)
    return &_lines[pin - _nr_percpu];
  if (cpu >= Cpu_rows)
    return nullptr;
  return &_percpu[cpu * _nr_percpu + pin];
}

bool Pin_table_chip::reserve(Mword pin)
{
  if (pin >= _nr)
    return false;
  unsigned rows = is_percpu(pin) ? unsigned(Cpu_rows) : 1;
  // Every row is checked before the first is written, so a refusal leaves the table unchanged.
  for (unsigned cpu = 0; cpu < rows; ++cpu)
    if (*entry(cpu, pin) != reinterpret_cast<Irq_line *>(Free))
      return false;
  for (unsigned cpu = 0; cpu < rows; ++cpu)
    *entry(cpu, pin) = reinterpret_cast<Irq_line *>(Reserved);
  return true;
}

bool Pin_table_chip::attach_entry(Irq_line **e, unsigned cpu, Irq_line *line, Mword pin, bool init)
{
  if (!e)
    return false;
  // Success without a second init: neither the handler nor the mask state is set again.
  if (*e == line)
    return true;
  if (*e != reinterpret_cast<Irq_line *>(Free))
    return false;

  *e = line;
  line->set_chip(this, pin);
  if (init)
    {
      // The handler is chosen before the unmask, since the interrupt may fire as soon as the pin
      // is open.
      line->select_hit_handler(is_edge_triggered(pin));
      bool const percpu = is_percpu(pin);
      if (line->enabled())
        percpu ? unmask_percpu(cpu, pin) : unmask(pin);
      else
        percpu ? mask_percpu(cpu, pin) : mask(pin);
    }
  return true;
}

bool Pin_table_chip::attach(Irq_line *line, Mword pin, bool init)
{ return attach_percpu(Cpu_number::boot_cpu(), line, pin, init); }

bool Pin_table_chip::attach_percpu(unsigned cpu, Irq_line *line, Mword pin, bool init)
{ return attach_entry(entry(cpu, pin), cpu, line, pin, init); }

Irq_line *Pin_table_chip::irq(Mword pin) const
{ return irq_percpu(Cpu_number::boot_cpu(), pin); }

Irq_line *Pin_table_chip::irq_percpu(unsigned cpu, Mword pin) const
{
  Irq_line **e = entry(cpu, pin);
  return e ? line_of(*e) : nullptr;
}

void Pin_table_chip::detach_irq(Irq_line *line)
{
  // Masked first, because release resets the line's pin to 0.
  mask(line->pin());
  release(line);
}

void Pin_table_chip::release(Irq_line *line)
{
  Mword const pin = line->pin();
  unsigned rows = is_percpu(pin) ? unsigned(Cpu_rows) : 1;
  for (unsigned cpu = 0; cpu < rows; ++cpu)
    if (Irq_line **e = entry(cpu, pin); e && *e == line)
      *e = reinterpret_cast<Irq_line *>(Free);
  line->set_chip(&Soft_irq_chip::detached, 0);
}
