/*
 * Keeps one locked record per MSI pin and turns its state into configuration bytes, ITS commands
 * and end-of-interrupt writes. Until a record has an ITS, masking and routing change the record
 * alone. msi_info then carries that state to the hardware: it writes the byte, assigns the CPU and
 * binds the device. detach_irq takes the binding back and resets the record before the pin can be
 * used again.
 */
#include "gic_msi_chip.h"

#include "gic_its.h"
#include "gic_v3_cpuif.h"
#include "irq_line.h"
#include "its_device.h"

Gic_msi_chip::Gic_msi_chip(Msi_lpi *lpis, Mword count, void *table, Gic_mem_chunk *cfg,
                           Lookup_its *lookup, void *data)
: _lpis(lpis), _cfg(cfg), _lookup(lookup), _lookup_data(data)
{ init_pins(count, 0, table); }

void Gic_msi_chip::write_config(Msi_lpi *l)
{
  Unsigned8 *b = _cfg->virt<Unsigned8>() + l->index;
  *b = l->enabled ? Cfg_enabled : Cfg_disabled;
  // The new byte must be visible in memory before the INV below makes the redistributor read it
  // again.
  _cfg->make_coherent(b, b + 1);
  // The redistributor may hold the old byte.
  if (l->device && l->collection)
    l->its->send_command(Its_command::inv(l->device->id, l->index));
}

void Gic_msi_chip::set_enabled(Msi_lpi *l, bool on)
{
  l->enabled = on;
  if (l->its)
    write_config(l);
}

void Gic_msi_chip::mask(Mword pin)
{
  if (pin >= nr_irqs())
    return;
  Lock_guard g(_lpis[pin].lock);
  set_enabled(&_lpis[pin], false);
}

void Gic_msi_chip::unmask(Mword pin)
{
  if (pin >= nr_irqs())
    return;
  Lock_guard g(_lpis[pin].lock);
  set_enabled(&_lpis[pin], true);
}

void Gic_msi_chip::ack(Mword pin)
{
  if (pin >= nr_irqs())
    return;
  Lock_guard g(_lpis[pin].lock);
  if (_lpis[pin].its)
    Gic_v3_cpuif::set_eoir1(pin + Its_command::Lpi_base);
}

void Gic_msi_chip::mask_and_ack(Mword pin)
{
  if (pin >= nr_irqs())
    return;
  Lock_guard g(_lpis[pin].lock);
  Msi_lpi *l = &_lpis[pin];
  set_enabled(l, false);
  if (l->its)
    Gic_v3_cpuif::set_eoir1(pin + Its_command::Lpi_base);
}

void Gic_msi_chip::set_cpu(Mword pin, unsigned cpu)
{
  if (pin >= nr_irqs())
    return;
  Lock_guard g(_lpis[pin].lock);
  Msi_lpi *l = &_lpis[pin];
  l->cpu = cpu;
  if (l->its)
    l->its->assign_lpi(l, cpu);
}

void Gic_msi_chip::detach_irq(Irq_line *line)
{
  Mword const pin = line->pin();
  if (pin < nr_irqs())
    {
      Msi_lpi *l = &_lpis[pin];
      Lock_guard g(l->lock);
      if (l->its)
        l->its->unbind_lpi(l);
      // A collection noted before any device goes too: the next binding
      // starts from the CPU it is given.
      l->collection = nullptr;
      l->cpu = Msi_lpi::No_cpu;
      l->enabled = false;
      l->its = nullptr;
    }
  // Freed last, so that the next line on this pin finds a record without ITS, CPU or enable flag.
  release(line);
}

int Gic_msi_chip::msi_info(Mword pin, Unsigned32 dev, unsigned its_index, Irq_mgr::Msi_info *info)
{
  Gic_its *its = _lookup(_lookup_data, its_index);
  if (!its || pin >= nr_irqs())
    return E_range;
  Msi_lpi *l = &_lpis[pin];
  Lock_guard g(l->lock);
  // A new device on the same ITS skips this block and is left to bind_lpi.
  if (l->its != its)
    {
      if (l->its)
        l->its->unbind_lpi(l);
      l->its = its;
      // Written before bind_lpi maps the event, so the LPI starts with the enable flag set so far.
      write_config(l);
      if (l->cpu != Msi_lpi::No_cpu)
        its->assign_lpi(l, l->cpu);
    }
  return its->bind_lpi(l, dev, info);
}
