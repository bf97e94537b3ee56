// Accesses of the system-control coprocessor: MRC/MCR for 32-bit
// registers, MRRC/MCRR for 64-bit ones (one register pair).
#pragma once

#include "types.h"

#define MRC(op1, crn, crm, op2) \
  ({ Mword v_; asm volatile("mrc p15, " #op1 ", %0, " #crn ", " #crm ", " #op2 : "=r"(v_)); v_; })
#define MCR(op1, crn, crm, op2, v) \
  asm volatile("mcr p15, " #op1 ", %0, " #crn ", " #crm ", " #op2 : : "r"(Mword(v)) : "memory")
#define MRRC(op1, crm) \
  ({ Unsigned64 v_; asm volatile("mrrc p15, " #op1 ", %Q0, %R0, " #crm : "=r"(v_)); v_; })
#define MCRR(op1, crm, v) \
  asm volatile("mcrr p15, " #op1 ", %Q0, %R0, " #crm : : "r"(Unsigned64(v)) : "memory")
