// The debug unit's registers: single CP14 transfers, CRn c0 unless noted;
// the indexed families take the index as CRm.

#include "debug_unit.h"

#include "panic.h"

namespace {

// The register numbers are part of the instruction's encoding, so they must be compile-time
// constants; hence template parameters and "i" operands.
template<unsigned Op2, unsigned Crm>
Mword read() { Mword v; asm volatile("mrc p14, 0, %0, c0, c%c1, %c2" : "=r"(v) : "i"(Crm), "i"(Op2)); return v; }

template<unsigned Op2, unsigned Crm>
void write(Mword v) { asm volatile("mcr p14, 0, %0, c0, c%c1, %c2" : : "r"(v), "i"(Crm), "i"(Op2) : "memory"); }

#define ZV_SIXTEEN(f, op2) f<op2, 0>, f<op2, 1>, f<op2, 2>, f<op2, 3>, f<op2, 4>, f<op2, 5>, \
  f<op2, 6>, f<op2, 7>, f<op2, 8>, f<op2, 9>, f<op2, 10>, f<op2, 11>, f<op2, 12>, f<op2, 13>, \
  f<op2, 14>, f<op2, 15>

template<unsigned Op2>
Mword read_index(unsigned n, char const *kind)
{
  // A run-time index cannot go into the instruction, so it picks one of sixteen functions:
  // read_index<4>(3) calls read<4, 3>. The limit is that of the encoding, not of the CPU: with six
  // breakpoints, index 6 still passes, so callers must compare with the count from didr().
  static Mword (*const r[16])() = {ZV_SIXTEEN(read, Op2)};
  if (n >= 16)
    panic("Invalid %s index", kind);
  return r[n]();
}

template<unsigned Op2>
void write_index(unsigned n, Mword v, char const *kind)
{
  static void (*const w[16])(Mword) = {ZV_SIXTEEN(write, Op2)};
  if (n >= 16)
    panic("Invalid %s index", kind);
  w[n](v);
}

#undef ZV_SIXTEEN

}

Mword Debug_unit::didr() { return read<0, 0>(); }
Mword Debug_unit::dscr_int() { return read<0, 1>(); }
// Writes through the external view of DSCR, while dscr_int() reads the internal view, which has
// its own encoding.
void Debug_unit::set_dscr_ext(Mword v) { write<2, 2>(v); }
Mword Debug_unit::wfar() { return read<0, 6>(); }
void Debug_unit::set_vcr(Mword v) { write<0, 7>(v); }
// Written out because write() fixes CRn to c0 and this register lies in c1.
void Debug_unit::set_oslar(Mword v) { asm volatile("mcr p14, 0, %0, c1, c0, 4" : : "r"(v) : "memory"); }

Mword Debug_unit::bvr(unsigned n) { return read_index<4>(n, "breakoint"); }
Mword Debug_unit::bcr(unsigned n) { return read_index<5>(n, "breakoint"); }
Mword Debug_unit::wvr(unsigned n) { return read_index<6>(n, "watchpoint"); }
Mword Debug_unit::wcr(unsigned n) { return read_index<7>(n, "watchpoint"); }
void Debug_unit::set_bvr(unsigned n, Mword v) { write_index<4>(n, v, "breakoint"); }
void Debug_unit::set_bcr(unsigned n, Mword v) { write_index<5>(n, v, "breakoint"); }
void Debug_unit::set_wvr(unsigned n, Mword v) { write_index<6>(n, v, "watchpoint"); }
void Debug_unit::set_wcr(unsigned n, Mword v) { write_index<7>(n, v, "watchpoint"); }
