// The chip of message-signalled interrupts on a GICv3 with LPIs: pin i is
// MSI i, which is LPI 8192 + i and event i of whatever ITS device it is
// bound to. Enabling writes the LPI's byte of the configuration table;
// the ITS binds the MSI to its device and maps it to a CPU.
#pragma once

#include "gic_mem_chunk.h"
#include "irq_chip.h"
#include "irq_mgr.h"
#include "msi_lpi.h"

class Gic_its;

class Gic_msi_chip : public Pin_table_chip
{
public:
  // The ITS of an index, null when there is none.
  typedef Gic_its *Lookup_its(void *data, unsigned index);

  enum : Unsigned8 { Cfg_disabled = 0xa0, Cfg_enabled = 0xa1 };   // priority 0xa0
  enum : int { E_range = -34 };

  // count records, the zero-filled pin table (table_size(count, 0) bytes)
  // and the LPI configuration table.
  Gic_msi_chip(Msi_lpi *lpis, Mword count, void *table, Gic_mem_chunk *cfg, Lookup_its *lookup,
               void *data);

  void mask(Mword pin) override;
  void unmask(Mword pin) override;
  void ack(Mword pin) override;
  void mask_and_ack(Mword pin) override;
  int set_mode(Mword, Mode) override { return 0; }
  bool is_edge_triggered(Mword) const override { return true; }
  void set_cpu(Mword pin, unsigned cpu) override;
  // Discards the event's translation; the configuration byte stays.
  void detach_irq(Irq_line *line) override;
  char const *chip_name() const override { return "GIC-MSI"; }

  // Binds MSI pin to device dev of ITS its and fills the message the
  // device must write: 0, E_range, or the ITS's error.
  int msi_info(Mword pin, Unsigned32 dev, unsigned its, Irq_mgr::Msi_info *info);

  Msi_lpi const &lpi(Mword pin) const { return _lpis[pin]; }

private:
  // Record lock held.
  void set_enabled(Msi_lpi *l, bool on);
  void write_config(Msi_lpi *l);

  Msi_lpi *_lpis;
  Gic_mem_chunk *_cfg;
  Lookup_its *_lookup;
  void *_lookup_data;
};
