// Firmware calls through SMC: CPU start, reset, power off.
#pragma once

#include "types.h"

namespace Psci {

// Function numbers, passed to the firmware in r0.
enum : Mword
{
  Version = 0x84000000,
  Cpu_suspend = 0x84000001,
  Cpu_on = 0x84000003,
  Migrate_info_type = 0x84000006,
  System_off = 0x84000008,
  System_reset = 0x84000009,
  Features = 0x8400000a,
};

void init(bool resume);
int cpu_on(Mword target, Address entry);
void system_reset();
void system_off();

}

namespace Platform_control {

// Hands cpu on unchanged as the target, so it must be the number by which the firmware knows that
// CPU, with no lookup in between.
inline int cpu_on(unsigned cpu, Address entry) { return Psci::cpu_on(cpu, entry); }
inline void system_off() { Psci::system_off(); }

}
