/*
 * Points the two trace-entry counter slots at kernel event counters in the trace buffer's status
 * page and reports what each slot reads. Binding keeps the counter's index per slot and registers
 * that slot's reader function, which looks the index up again on every read.
 */
#include "trace_counters.h"

#include "tbuf.h"

namespace {

char const *const names[Trace_counters::Count] = {
  "Context switches", "Address space switches", nullptr, nullptr, "Hardware interrupts",
  "Long IPCs", "Page faults", "IO bitmap faults", "Tasks created", "Scheduler calls",
  "IO bitmap TLB flushs", "Exception IPCs",
};

// The kernel counter each slot reads; -1 none.
constinit int bound[2] = {-1, -1};

Mword read(unsigned slot) { return *Tbuf::status()->kern_cnt(unsigned(bound[slot])); }
Mword read_slot0() { return read(0); }
Mword read_slot1() { return read(1); }

}

unsigned char const Trace_counters::existing[7] = {0, 1, 4, 6, 7, 9, 11};

char const *Trace_counters::name(unsigned i) { return i < Count ? names[i] : nullptr; }

int describe_trace_counter(unsigned slot, char const **state, char const **name, Mword *event)
{
  if (slot < 2 && bound[slot] >= 0)
    {
      *state = "on";
      *name = names[bound[slot]];
      *event = Trace_counters::Kernel_event | Mword(bound[slot]);
      return 1;
    }
  *state = "off";
  *name = "";
  return 0;
}

int bind_trace_counter(unsigned slot, Mword event)
{
  if (slot > 1)
    return 0;
  if (!(event & Trace_counters::Kernel_event))
    {
      bound[slot] = -1;
      Tbuf::set_counter_reader(slot, nullptr);
      return 0;
    }
  // The low byte alone selects the counter: 0x80000006 gives index 6, while 0x8000000c gives 12
  // and is refused with the old binding kept.
  Mword const i = event & 0xff;
  if (i >= Trace_counters::Count)
    return 0;
  bound[slot] = int(i);
  Tbuf::set_counter_reader(slot, slot ? read_slot1 : read_slot0);
  return 1;
}
