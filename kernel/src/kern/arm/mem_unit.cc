/*
 * Cache maintenance through CP15 operations, by address range or over whole caches by set and way.
 * The range functions share one loop that steps through lines of the size the CPU reports, and
 * each ends in a barrier that waits for the operations to finish. The set/way walk acts on the
 * executing CPU's caches, level by level.
 */
#include "mem_unit.h"

#include "proc.h"

namespace {

inline Mword ctr()
{
  Mword v;
  asm volatile("mrc p15, 0, %0, c0, c0, 1" : "=r"(v));
  return v;
}

// The start is rounded down and a partly covered last line is included: with 64-byte lines, 0x1030
// and size 0x20 touch 0x1000 and 0x1040. line must be a power of two.
template<typename Op>
void by_line(void const *start, size_t size, unsigned line, Op op)
{
  Address a = reinterpret_cast<Address>(start) & ~(line - 1);
  Address end = reinterpret_cast<Address>(start) + size;
  for (; a < end; a += line)
    op(a);
}

// op: 0 clean, 1 clean and invalidate.
void setway(int op)
{
  Mword clidr;
  asm volatile("mrc p15, 1, %0, c0, c0, 1" : "=r"(clidr));
  unsigned loc = (clidr >> 24) & 7;
  for (unsigned level = 0; level < loc; ++level)
    {
      unsigned type = (clidr >> (3 * level)) & 7;
      // Types 0 and 1 mean no cache or an instruction cache only, so there is no data to clean.
      if (type < 2)
        continue;
      Mword ccsidr;
      // Selecting a cache and reading its geometry belong together; an interrupt in between could
      // change the selection.
      Proc::Status s = Proc::cli_save();
      asm volatile("mcr p15, 2, %0, c0, c0, 0; isb" : : "r"(level << 1));
      asm volatile("mrc p15, 1, %0, c0, c0, 0" : "=r"(ccsidr));
      Proc::sti_restore(s);
      unsigned line_shift = (ccsidr & 7) + 4;
      unsigned ways = ((ccsidr >> 3) & 0x3ff) + 1;
      unsigned sets = ((ccsidr >> 13) & 0x7fff) + 1;
      // The way number sits in the topmost bits: 4 ways give a shift of 30. A single way is split
      // off because clz of 0 is undefined.
      unsigned way_shift = ways > 1 ? __builtin_clz(ways - 1) : 0;
      for (unsigned w = 0; w < ways; ++w)
        for (unsigned set = 0; set < sets; ++set)
          {
            Mword v = (w << way_shift) | (set << line_shift) | (level << 1);
            if (op)
              asm volatile("mcr p15, 0, %0, c7, c14, 2" : : "r"(v));   // DCCISW
            else
              asm volatile("mcr p15, 0, %0, c7, c10, 2" : : "r"(v));   // DCCSW
          }
    }
  Mem_unit::icache_inv_all();
  Proc::dsb();
  Proc::isb();
}

}

unsigned Mem_unit::dcache_line() { return 4U << ((ctr() >> 16) & 0xf); }
unsigned Mem_unit::icache_line() { return 4U << (ctr() & 0xf); }

void Mem_unit::make_coherent_to_pou(void const *start, size_t size)
{
  by_line(start, size, dcache_line(), [](Address a) {
    asm volatile("mcr p15, 0, %0, c7, c11, 1" : : "r"(a) : "memory");   // DCCMVAU
  });
  // The new code must have reached the point of unification before the instruction lines go, or a
  // fetch could bring the old words back.
  Proc::dsb();
  by_line(start, size, icache_line(), [](Address a) {
    asm volatile("mcr p15, 0, %0, c7, c5, 1" : : "r"(a) : "memory");    // ICIMVAU
    asm volatile("mcr p15, 0, %0, c7, c5, 7" : : "r"(a) : "memory");    // BPIMVA
  });
  Proc::dsb();
  Proc::isb();
}

void Mem_unit::clean_dcache(void const *start, size_t size)
{
  by_line(start, size, dcache_line(), [](Address a) {
    asm volatile("mcr p15, 0, %0, c7, c10, 1" : : "r"(a) : "memory");
  });
  Proc::dsb();
}

void Mem_unit::flush_dcache(void const *start, size_t size)
{
  by_line(start, size, dcache_line(), [](Address a) {
    asm volatile("mcr p15, 0, %0, c7, c14, 1" : : "r"(a) : "memory");
  });
  Proc::dsb();
}

// Drops lines without writing them back, so unwritten data of neighbours sharing the first or last
// line is lost too.
void Mem_unit::inv_dcache(void const *start, size_t size)
{
  by_line(start, size, dcache_line(), [](Address a) {
    asm volatile("mcr p15, 0, %0, c7, c6, 1" : : "r"(a) : "memory");
  });
  Proc::dsb();
}

// Unlike make_coherent_to_pou, this leaves the data cache and branch predictor alone and issues no
// isb.
void Mem_unit::inv_icache(void const *start, size_t size)
{
  by_line(start, size, icache_line(), [](Address a) {
    asm volatile("mcr p15, 0, %0, c7, c5, 1" : : "r"(a) : "memory");
  });
  Proc::dsb();
}

void Mem_unit::clean_dcache_setway() { setway(0); }
void Mem_unit::clean_inv_dcache_setway() { setway(1); }
