/*
 * Records the processor's identification in the kernel info page and brings the CPU into the mode
 * the kernel was built for. setup_kernel_config first lets the common part set kernel_type from
 * the kernel's feature list, then compares it with the mode in the status register. A mismatch is
 * resolved by the board's arm_switch_to_hyp in one direction and by leave_hyp in the other; a
 * switch into HYP mode that can't be made ends in a panic.
 */
#include "platform_arm.h"

#include <assert.h>
#include <stdio.h>

#include "init_kip.h"
#include "region.h"
#include "support.h"

extern "C" char cpu_bootup_code_start[], cpu_bootup_code_end[];

namespace {

enum : unsigned { Mode_mask = 0x1f, Mode_hyp = 0x1a };

unsigned cpsr()
{
  unsigned v;
  asm volatile("mrs %0, cpsr" : "=r"(v));
  return v;
}

// The operands are pasted into the instruction text because mrc encodes them as constants, so they
// must be literal numbers and register names, not variables.
#define CP15_READ(op1, crn, crm, op2) \
  ({ unsigned v_; asm volatile("mrc p15, " #op1 ", %0, " #crn ", " #crm ", " #op2 : "=r"(v_)); v_; })

void write_cpuinfo(zv_kernel_info_t *kip)
{
  uint32_t *c = kip->platform_info.cpuinfo;
  unsigned midr = CP15_READ(0, c0, c0, 0);
  c[0] = midr;
  c[1] = CP15_READ(0, c0, c0, 1);      // CTR
  c[2] = CP15_READ(0, c0, c0, 2);      // TCMTR
  c[3] = CP15_READ(0, c0, c0, 3);      // TLBTR
  c[4] = CP15_READ(0, c0, c0, 5);      // MPIDR
  c[5] = CP15_READ(0, c0, c0, 6);      // REVIDR
  // Bits 19 to 16 hold the architecture code. A main ID of 0x41069265 gives 6 and stops here,
  // leaving c[6] onwards untouched; 0x410fc075 gives 0xf and goes on to the feature registers.
  if (((midr >> 16) & 0xf) <= 6)
    return;
  c[6] = CP15_READ(0, c0, c1, 0);      // ID_PFR0
  c[7] = CP15_READ(0, c0, c1, 1);      // ID_PFR1
  c[8] = CP15_READ(0, c0, c1, 2);      // ID_DFR0
  c[9] = CP15_READ(0, c0, c1, 3);      // ID_AFR0
  c[10] = CP15_READ(0, c0, c1, 4);     // ID_MMFR0
  c[11] = CP15_READ(0, c0, c1, 5);
  c[12] = CP15_READ(0, c0, c1, 6);
  c[13] = CP15_READ(0, c0, c1, 7);
  c[14] = CP15_READ(0, c0, c2, 0);     // ID_ISAR0
  c[15] = CP15_READ(0, c0, c2, 1);
  c[16] = CP15_READ(0, c0, c2, 2);
  c[17] = CP15_READ(0, c0, c2, 3);
  c[18] = CP15_READ(0, c0, c2, 4);
  c[19] = CP15_READ(0, c0, c2, 5);
}

// An exception return to the next instruction, in supervisor mode with
// asynchronous aborts masked, keeping the stack pointer and link register.
void leave_hyp()
{
  // The stack pointer and link register are banked per mode, so their values cross the switch in
  // r0 and r1, which both modes share. The new status has the Thumb bit clear, so execution
  // resumes in ARM state.
  asm volatile(
    ".arch_extension virt  \n"
    "mov   r0, sp          \n"
    "mov   r1, lr          \n"
    "mov   r2, #0x113      \n"    // SVC, A masked
    "msr   spsr_cxsf, r2   \n"    // the current mode's SPSR is SPSR_hyp
    "adr   r2, 1f          \n"
    "msr   elr_hyp, r2     \n"
    "eret                  \n"
    "1: mov sp, r0         \n"
    "mov   lr, r1          \n"
    : : : "r0", "r1", "r2", "memory");
}

}

void Platform_arm::setup_kernel_config_arm_common(zv_kernel_info_t *kip)
{
  // Must run before setup_kernel_config tests kernel_type. The region below takes its last
  // address, not the one past it, hence the - 1.
  kernel_type = kip_has_feature(kip, "arm:hyp") ? EL_Support::EL2 : EL_Support::EL1;
  // Secondary CPUs park in this code for good.
  regions.add(Region(reinterpret_cast<unsigned long>(cpu_bootup_code_start),
                     reinterpret_cast<unsigned long>(cpu_bootup_code_end) - 1,
                     ".cpu_boot", Region::Root), true);
}

void Platform_arm::setup_kernel_config(zv_kernel_info_t *kip)
{
  setup_kernel_config_arm_common(kip);
  write_cpuinfo(kip);
  assert(kernel_type != EL_Support::Unknown);

  bool in_hyp = (cpsr() & Mode_mask) == Mode_hyp;
  if (kernel_type == EL_Support::EL2)
    {
      if (in_hyp)
        return;
      printf("  Detected HYP kernel, switching to HYP mode\n");
      unsigned midr = CP15_READ(0, c0, c0, 0);
      unsigned pfr1 = CP15_READ(0, c0, c1, 1);
      // Bits 15 to 12 of ID_PFR1 tell of the Virtualization Extensions: 0x11011 gives 1, present.
      // The field is trusted only when the architecture code is 0xf.
      if (((midr >> 16) & 0xf) != 0xf || ((pfr1 >> 12) & 0xf) == 0)
        panic("\nCPU does not support Virtualization Extensions\n");
      if (!arm_switch_to_hyp())
        panic("\nNo switching functionality available on this platform.\n");
      // The mode is read again, because a true result from the board's method doesn't prove that
      // the switch took place.
      if ((cpsr() & Mode_mask) != Mode_hyp)
        panic("\nFailed to switch to HYP as required by Zelkor.\n");
    }
  else if (in_hyp)
    {
      printf("  Non-HYP kernel detected but running in HYP mode, switching back.\n");
      leave_hyp();
    }
}
