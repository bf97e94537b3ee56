// The ARMv7 debug unit of the running CPU, reached through coprocessor 14:
// the identification register, the breakpoint and watchpoint value and
// control registers, the status and control register and the OS lock.
#pragma once

#include "types.h"

namespace Debug_unit {

// -------------------------------------------------------------- fields

// DBGDIDR.
constexpr unsigned breakpoints(Mword didr) { return ((didr >> 24) & 0xf) + 1; }
constexpr unsigned watchpoints(Mword didr) { return ((didr >> 28) & 0xf) + 1; }
constexpr unsigned context_cmps(Mword didr) { return ((didr >> 20) & 0xf) + 1; }
constexpr unsigned version(Mword didr) { return (didr >> 16) & 0xf; }
constexpr unsigned variant(Mword didr) { return (didr >> 4) & 0xf; }
constexpr unsigned revision(Mword didr) { return didr & 0xf; }

// The version's name; null when hardware debugging is not supported.
constexpr char const *version_name(unsigned v)
{
  constexpr char const *names[8] = {nullptr, "v6", "v6.1", "v7 base", "v7 all", "v7.1"};
  return v < 8 ? names[v] : nullptr;
}

enum : Mword
{
  Enable = 1,
  Pl0_and_pl1 = 3 << 1,            // privileged-access control: match in both
  Mdbgen = 0x8000,                 // DBGDSCR: monitor debug mode
};

// DBGBCR and DBGWCR fields.
constexpr unsigned bp_bas(Mword bcr) { return (bcr >> 5) & 0xf; }
constexpr unsigned bp_type(Mword bcr) { return (bcr >> 20) & 0xf; }
constexpr unsigned lbn(Mword cr) { return (cr >> 16) & 0xf; }
constexpr unsigned bp_mask(Mword bcr) { return (bcr >> 24) & 0x1f; }
constexpr unsigned wp_lsc(Mword wcr) { return (wcr >> 3) & 3; }
constexpr unsigned wp_bas(Mword wcr) { return (wcr >> 5) & 0xff; }
constexpr unsigned wp_wt(Mword wcr) { return (wcr >> 20) & 1; }

// A breakpoint on the instruction at a, ARM or Thumb: the value register
// holds the word, the byte-address select picks the halfword.
constexpr Mword bvr_for(Address a) { return a & ~Address(3); }
constexpr Mword bcr_for(Address a)
{ return Enable | Pl0_and_pl1 | Mword((a & 2) ? 0xc : 0xf) << 5; }
// The instruction address that a breakpoint matches.
constexpr Address bp_addr(Mword bvr, Mword bcr)
{ return (bvr & ~Address(3)) + (bp_bas(bcr) == 0xc ? 2 : 0); }

// A watchpoint on len bytes at a with the load/store control lsc (1
// loads, 2 stores, 3 both): the value register holds the word (or, for
// bytes beyond it, the doubleword) and the byte-address select the bytes
// inside it. False when one register cannot cover the range: no bytes,
// or bytes across a doubleword.
constexpr bool watch_regs(Address a, unsigned len, unsigned lsc, Mword *wvr, Mword *wcr)
{
  if (len == 0 || len > 8)
    return false;
  Address const align = (a & 3) + len <= 4 ? 3 : 7;
  if ((a & align) + len > align + 1)
    return false;
  *wvr = a & ~align;
  *wcr = Enable | Pl0_and_pl1 | Mword(lsc & 3) << 3 | Mword((1U << len) - 1) << (5 + (a & align));
  return true;
}

// Whether the watchpoint's bytes hold a.
constexpr bool wp_covers(Mword wvr, Mword wcr, Address a)
{
  Address const base = wvr & ~Address(3);
  return a >= base && a - base < 8 && (wp_bas(wcr) >> (a - base)) & 1;
}

// ---------------------------------------------------------- registers
// Of the running CPU; an index above 15 stops the kernel.

Mword didr();
Mword dscr_int();
void set_dscr_ext(Mword v);
Mword wfar();
void set_vcr(Mword v);
void set_oslar(Mword v);

Mword bvr(unsigned n);
Mword bcr(unsigned n);
Mword wvr(unsigned n);
Mword wcr(unsigned n);
void set_bvr(unsigned n, Mword v);
void set_bcr(unsigned n, Mword v);
void set_wvr(unsigned n, Mword v);
void set_wcr(unsigned n, Mword v);

}
