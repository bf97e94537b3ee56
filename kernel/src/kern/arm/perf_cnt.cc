/*
 * Drives the ARM performance-monitor unit through Pmu_regs, with the number of event counters as
 * its one piece of shared state. init takes that number from PMCR; afterwards usable() decides
 * whether readers, queries and slot programming touch the unit. A counter is read by selecting it
 * and then reading the selected register, so both steps must happen on one CPU with no other
 * selection in between. Debugger texts go to static buffers that later calls reuse.
 */
#include "perf_cnt.h"

#include "pmu_regs.h"
#include "string_buffer.h"
#include "tbuf.h"

namespace {

constinit char event_name[20];
constinit char event_desc[50];
// Five bytes fit the longest label exactly: the e, three hex digits and the terminator.
constinit char counter_label[Perf_cnt::Slots][5];

// The coprocessor debug model (ID_DFR0 bits 0-3) of a unit the kernel
// knows how to drive.
bool debug_arch_ok(Mword dfr0)
{
  Mword const m = dfr0 & 0xf;
  return m >= 4 && m <= 9;
}

}

// Starts at 1 so that usable() depends on the debug model alone until init stores the real count.
// A count of 0 read there makes the unit unusable from then on.
constinit Smword Perf_cnt::_count = 1;

bool Perf_cnt::usable() { return _count != 0 && debug_arch_ok(Pmu_regs::id_dfr0()); }

void Perf_cnt::init()
{
  if (!usable())
    return;
  _count = Smword((Pmu_regs::pmcr() >> 11) & 0x1f);
  Pmu_regs::set_pmcr(Pmcr_init);
  // With 4 counters this is 0xf | 0x80000000 = 0x8000000f, one bit for each event counter plus the
  // cycle counter.
  Pmu_regs::set_pmcntenset(((Mword(1) << _count) - 1) | Cycle_counter);
  Pmu_regs::set_pmuserenr(Pmuserenr_user);
}

void Perf_cnt::init_cpu()
{
  init();
  // The readers are installed even without a usable unit; they answer 0 then.
  Tbuf::set_counter_reader(0, read_counter_0);
  Tbuf::set_counter_reader(1, read_counter_1);
}

Mword Perf_cnt::read_slot(Mword slot)
{
  if (!usable())
    return 0;
  if (Smword(slot) < _count)
    {
      Pmu_regs::set_pmselr(slot);
      return Pmu_regs::pmxevcntr();
    }
  // A slot past the event counters gets the cycle counter: with one event counter, slot 1 reads
  // cycles.
  return Pmu_regs::pmccntr();
}

Mword Perf_cnt::read_counter_0() { return read_slot(0); }
Mword Perf_cnt::read_counter_1() { return read_slot(1); }
Mword Perf_cnt::read_counter(Mword i) { return read_slot(i); }

int Perf_cnt::have_counters() { return usable() ? 1 : 0; }

Unsigned64 Perf_cnt::read_cycle_counter() { return usable() ? Pmu_regs::pmccntr() : 0; }

Mword Perf_cnt::read_event_select(Mword i)
{
  if (!usable() || Smword(i) >= _count)
    return 0;
  Pmu_regs::set_pmselr(i);
  return Pmu_regs::pmxevtyper();
}

void Perf_cnt::get_unit_mask(Mword, Mword *type) { *type = 1; }

void Perf_cnt::get_unit_mask_entry(Mword, Mword *value, char const **text)
{
  *value = 0;
  *text = nullptr;
}

void Perf_cnt::get_perf_event(Mword nr, Mword *selector, char const **name, char const **desc)
{
  String_buffer(event_name, sizeof(event_name)).printf("Event_%lx", static_cast<unsigned long>(nr));
  String_buffer(event_desc, sizeof(event_desc))
    .printf("Check manual for description of event %lx", static_cast<unsigned long>(nr));
  *name = event_name;
  *desc = event_desc;
  *selector = nr;
}

void Perf_cnt::split_event(Mword event, Mword *selector) { *selector = event; }

int Perf_cnt::lookup_event(Mword) { return usable() ? 0 : -1; }

void Perf_cnt::combine_event(Mword selector, Mword, Mword *event) { *event = selector; }

int Perf_cnt::describe_counter(Mword slot, char const **state, char const **label, Mword *event,
                               Mword *user, Mword *kern, Mword *edge)
{
  if (slot >= Slots || !usable())
    return 0;
  Mword e = 0;
  if (Smword(slot) < _count)
    {
      Pmu_regs::set_pmselr(slot);
      e = Pmu_regs::pmxevtyper();
    }
  *event = e;
  // The label shows just the low 12 bits, 0x1ab as e1ab, while *event gets the whole register
  // value.
  String_buffer(counter_label[slot], sizeof(counter_label[slot]))
    .printf("e%lx", static_cast<unsigned long>(e & 0xfff));
  *label = counter_label[slot];
  *state = "on";
  *user = *kern = *edge = 0;
  return 1;
}

int Perf_cnt::setup_pmc(Mword slot, Mword event)
{
  if (slot >= Slots)
    return 0;
  if (usable())
    {
      Pmu_regs::set_pmselr(slot);
      Pmu_regs::set_pmxevtyper(event);
    }
  Tbuf::set_counter_reader(slot, slot ? read_counter_1 : read_counter_0);
  return 1;
}
