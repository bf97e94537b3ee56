/*
 * Asks the firmware for CPU start, reset and power-off by SMC and reports at start-up what it
 * offers. Every request goes through call, which puts the function number and arguments in
 * registers and returns r0. Reset and power-off do not return when they succeed, so the line after
 * each call is reached on failure only.
 */
#include "psci.h"

#include <stdio.h>

#include "platform.h"

namespace {

Smword call(Mword fn, Mword a1 = 0, Mword a2 = 0, Mword a3 = 0)
{
  register Mword r0 asm("r0") = fn;
  register Mword r1 asm("r1") = a1;
  register Mword r2 asm("r2") = a2;
  register Mword r3 asm("r3") = a3;
  register Mword r4 asm("r4") = 0;
  register Mword r5 asm("r5") = 0;
  register Mword r6 asm("r6") = 0;
  register Mword r7 asm("r7") = 0;
  // r0 to r3 are in-out operands because the firmware may change them; the compiler must not
  // expect the arguments to survive.
  asm volatile(".arch_extension sec\n\tsmc #0"
               : "+r"(r0), "+r"(r1), "+r"(r2), "+r"(r3)
               : "r"(r4), "r"(r5), "r"(r6), "r"(r7)
               : "memory");
  return r0;
}

}

void Psci::init(bool resume)
{
  if (resume)
    return;
  puts("Detecting PSCI ...");
  Mword v = call(Version);
  // The major version is in the upper half: 0x00010001 is v1.1.
  long major = v >> 16, minor = v & 0xffff;
  printf("Detected PSCI v%ld.%ld\n", major, minor);
  // The Features call came with version 1.0, so a 0.x firmware is not asked.
  if (major != 0)
    {
      Smword f = call(Features, Cpu_suspend);
      if (f < 0)
        printf("PSCI: CPU_Suspend not supported (%d)\n", static_cast<int>(f));
      else
        printf("PSCI: CPU_SUSPEND format %s, %s OS-initiated mode\n",
               (f & 2) ? "extended" : "original v0.2", (f & 1) ? "supports" : "does not support");
    }
  Smword t = call(Migrate_info_type);
  if (t == 0 || t == 1)
    printf("PSCI: TOS: single core, %smigration capable.\n", t ? "not " : "");
  else
    puts("PSCI: TOS: Not present or not required.");
}

int Psci::cpu_on(Mword target, Address entry)
{ return call(Cpu_on, target, entry, 0); }

void Psci::system_reset()
{
  call(System_reset);
  puts("PSCI reset failed.");
}

void Psci::system_off()
{
  call(System_off);
  puts("PSCI system-off failed.");
}

void Platform::reset()
{
  Psci::system_reset();
  // Keeps the function from returning when the reset failed.
  for (;;)
    ;
}

void Platform::power_off() { Platform_control::system_off(); }
