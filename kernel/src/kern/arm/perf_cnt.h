// The kernel's access to the performance-monitor unit: enabled once at
// start-up on the boot CPU, read by the trace buffer for the two counter
// fields of its entries (its counter readers), and described to the kernel
// debugger. Without a
// usable unit every reader and query answers 0.
#pragma once

#include "types.h"

class Perf_cnt
{
public:
  enum : unsigned { Slots = 2 };
  enum : Mword { Pmcr_init = 7, Cycle_counter = 0x80000000, Pmuserenr_user = 1 };

  // Start-up (static-initialiser table, boot CPU): init, then the two
  // counter readers.
  static void init_cpu();
  static void init();

  static Mword read_counter_0();
  static Mword read_counter_1();
  static int have_counters();
  static Unsigned64 read_cycle_counter();
  static Mword read_counter(Mword i);
  static Mword read_event_select(Mword i);

  // Event descriptions for the debugger; the texts live in static
  // buffers that the next call overwrites.
  static void get_unit_mask(Mword event, Mword *type);
  static void get_unit_mask_entry(Mword i, Mword *value, char const **text);
  static void get_perf_event(Mword nr, Mword *selector, char const **name, char const **desc);
  static void split_event(Mword event, Mword *selector);
  static int lookup_event(Mword selector);
  static void combine_event(Mword selector, Mword unit_mask, Mword *event);
  static char const *type_name() { return "ACor"; }
  // 0 for a slot beyond the two or without a usable unit, else 1.
  static int describe_counter(Mword slot, char const **state, char const **label, Mword *event,
                              Mword *user, Mword *kern, Mword *edge);
  // Programs slot (0 or 1) for event and installs its reader as the
  // trace buffer's for that slot; 0 for another slot.
  static int setup_pmc(Mword slot, Mword event);

  static Smword counters() { return _count; }
  static bool usable();

private:
  friend struct Perf_cnt_test;

  static Mword read_slot(Mword slot);

  static Smword _count;
};
