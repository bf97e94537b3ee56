// A set of CPUs as the scheduler protocol carries it: the word with the
// first CPU (offset) and the granularity g, and the map whose bit i
// stands for the 2^g CPUs from offset + i * 2^g. Granularities of 32 and
// more put every CPU from the offset on in bit 0.
#pragma once

#include <stdint.h>

#include <zv/scheduler_protocol.h>

namespace Kiv {

struct Cpu_set
{
  uint32_t word;
  uint32_t map;

  static constexpr Cpu_set all() { return {Zv::Sched::All_cpus, 1}; }
  // Offset 0 at granularity 0: bit n is CPU n.
  static constexpr Cpu_set of_map(uint32_t map) { return {0, map}; }

  constexpr uint32_t offset() const { return word & Zv::Sched::Offset_mask; }
  constexpr unsigned granularity() const { return word >> Zv::Sched::Granularity_shift; }
  // The offset rounded down to a multiple of 2^g.
  constexpr uint32_t first() const { return offset() & ~low_mask(granularity()); }

  // The map bit that stands for the CPU, or -1 outside the map's range.
  constexpr int bit_of(unsigned cpu) const
  {
    if (cpu < first())
      return -1;
    uint32_t const bit = shr(cpu - first(), granularity());
    return bit < 32 ? int(bit) : -1;
  }
  constexpr bool contains(unsigned cpu) const
  {
    int const b = bit_of(cpu);
    return b >= 0 && (map >> b & 1);
  }

  // The same CPUs at the finer granularity c (a set already at c or finer
  // is answered unchanged).
  constexpr Cpu_set refine(unsigned c) const
  {
    unsigned const g = granularity();
    if (g <= c)
      return *this;
    uint32_t m = 0;
    for (unsigned i = 0; i < 32; ++i)
      m |= (map >> shr(i, g - c) & 1) << i;
    return {c << Zv::Sched::Granularity_shift | first(), m};
  }

  // The CPUs in both, at the finer of the two granularities; {0, 0} when
  // the maps' ranges lie 32 groups or more apart.
  static constexpr Cpu_set intersect(Cpu_set a, Cpu_set b)
  {
    unsigned const c = a.granularity() < b.granularity() ? a.granularity() : b.granularity();
    a = a.refine(c);
    b = b.refine(c);
    // The distance in groups: both offsets are whole groups.
    int64_t const d = c < 32 ? (int64_t(a.first()) - int64_t(b.first())) / (int64_t(1) << c) : 0;
    if (d >= 0 && d < 32)
      return {a.word, a.map & (b.map >> d)};
    if (d < 0 && d > -32)
      return {b.word, b.map & (a.map >> -d)};
    return {0, 0};
  }

  constexpr bool operator == (Cpu_set const &o) const { return word == o.word && map == o.map; }

private:
  // Shifts by the width of the type or more give 0, not undefined values.
  static constexpr uint32_t shr(uint32_t v, unsigned s) { return s < 32 ? v >> s : 0; }
  static constexpr uint32_t low_mask(unsigned g) { return g < 32 ? ~(~0U << g) : ~0U; }
};

}
