/*
 * Backs the debug unit's register accessors with the words of one shared register set, so that a
 * test can preset what the kernel reads and inspect what it wrote. Indexed registers go through
 * one range-checked helper, whose returned reference serves getters and setters alike. A write
 * only stores its value and has no side effect on other registers.
 */
#include "debug_unit.h"

#include "panic.h"

using Debug_unit_fake::regs;

namespace {

Mword &at(Mword (&a)[16], unsigned n, char const *kind)
{
  if (n >= 16)
    panic("Invalid %s index", kind);
  return a[n];
}

}

Mword Debug_unit::didr() { return regs.didr; }
Mword Debug_unit::dscr_int() { return regs.dscr; }
// Stores into the same word that dscr_int() reads, so a value written here shows up there.
void Debug_unit::set_dscr_ext(Mword v) { regs.dscr = v; }
Mword Debug_unit::wfar() { return regs.wfar; }
void Debug_unit::set_vcr(Mword v) { regs.vcr = v; }
void Debug_unit::set_oslar(Mword v) { regs.oslar = v; }

Mword Debug_unit::bvr(unsigned n) { return at(regs.bvr, n, "breakoint"); }
Mword Debug_unit::bcr(unsigned n) { return at(regs.bcr, n, "breakoint"); }
Mword Debug_unit::wvr(unsigned n) { return at(regs.wvr, n, "watchpoint"); }
Mword Debug_unit::wcr(unsigned n) { return at(regs.wcr, n, "watchpoint"); }
void Debug_unit::set_bvr(unsigned n, Mword v) { at(regs.bvr, n, "breakoint") = v; }
void Debug_unit::set_bcr(unsigned n, Mword v) { at(regs.bcr, n, "breakoint") = v; }
void Debug_unit::set_wvr(unsigned n, Mword v) { at(regs.wvr, n, "watchpoint") = v; }
void Debug_unit::set_wcr(unsigned n, Mword v) { at(regs.wcr, n, "watchpoint") = v; }
