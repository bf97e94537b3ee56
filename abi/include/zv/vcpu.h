// The vCPU state area: memory that a vCPU thread shares with the kernel,
// in a kernel-user memory region of its task. 200 bytes for a plain vCPU,
// a whole 4 KB page for an extended one (a guest on the virtualisation
// extensions), whose second half holds the guest's registers.
#pragma once

#include <stdint.h>

namespace Zv {

// The interrupted state at the last upcall: the kernel's trap frame.
struct Vcpu_regs
{
  uint32_t pfa;                   // fault address
  uint32_t error;                 // HSR; class 61, 63 for virtual and IPC interrupts
  uint32_t r[13];
  uint32_t sp, lr;
  uint32_t _klr;
  uint32_t pc, psr;

  uint32_t exception_class() const { return error >> 26; }
};
static_assert(sizeof(Vcpu_regs) == 80);

// The virtual GIC interface of a vCPU as the kernel saves and loads it.
// GICv2: list registers lr[0..3], the active priorities in apr[0]. GICv3:
// four 64-bit list registers (lr[2n] the low word, lr[2n+1] the high
// one), apr[2n] AP0Rn and apr[2n+1] AP1Rn.
struct Vgic_state
{
  enum : uint32_t { Hcr_en = 1, Vtr_list_regs = 0x3f };

  uint32_t hcr;
  uint32_t vtr;                   // the number of list registers minus 1 in bits 0-5
  uint32_t vmcr;
  uint32_t misr;
  uint32_t eisr;
  uint32_t elrsr;
  uint32_t lr[8];
  uint32_t apr[8];
};
static_assert(sizeof(Vgic_state) == 88);

struct Vcpu_state
{
  enum : uint32_t { Version = 0x35 };

  // State word bits.
  enum : uint16_t
  {
    F_irqs = 0x01,                // interrupts and IPC arrive as upcalls
    F_page_faults = 0x02,         // page faults arrive as upcalls
    F_exceptions = 0x04,          // exceptions arrive as upcalls
    F_user_mode = 0x20,           // run the user task
    F_fpu_user = 0x80,            // the user task may use the FPU
  };
  // Sticky flags.
  enum : uint16_t { S_irq_pending = 0x01 };
  // User-task request: a task selector, or Task_drop; the kernel sets
  // Task_taken when it has taken the request.
  enum : uint32_t { Task_taken = 1, Task_drop = 8 };
  // The message area as receive registers: where the tag and the label of
  // an IPC taken on resume arrive.
  enum : unsigned { Ipc_tag = 2, Ipc_label = 6 };

  uint32_t version;               // 0x000
  uint32_t _res0[7];
  Vcpu_regs saved;                // 0x020
  uint32_t user_tpidruro;         // 0x070
  uint32_t _res1;
  uint32_t ipc[13];               // 0x078
  uint16_t state;                 // 0x0ac
  uint16_t saved_state;           // 0x0ae
  uint16_t sticky;                // 0x0b0
  uint16_t _res2;
  uint32_t user_task;             // 0x0b4
  uint32_t kernel_sp;             // 0x0b8: the entry sp of an upcall from user mode
  uint32_t entry_ip;              // 0x0bc
  uint32_t entry_sp;              // 0x0c0: written by the kernel at each upcall
  uint32_t kernel_tpidruro;       // 0x0c4
};
static_assert(sizeof(Vcpu_state) == 200);
static_assert(__builtin_offsetof(Vcpu_state, saved) == 0x20);
static_assert(__builtin_offsetof(Vcpu_state, ipc) == 0x78);
static_assert(__builtin_offsetof(Vcpu_state, state) == 0xac);
static_assert(__builtin_offsetof(Vcpu_state, sticky) == 0xb0);
static_assert(__builtin_offsetof(Vcpu_state, kernel_tpidruro) == 0xc4);

// The guest system registers that the context switch saves and loads.
struct Vcpu_sysregs
{
  uint32_t csselr, sctlr, _res, cpacr;
  uint32_t ttbr0[2], ttbr1[2];
  uint32_t ttbcr, dacr, dfsr, ifsr, adfsr, aifsr, dfar, ifar;
  uint32_t mair0, mair1, amair0, amair1, vbar, fcseidr;
};
static_assert(sizeof(Vcpu_sysregs) == 0x58);

// An extended vCPU's page.
struct Vcpu_ext_state
{
  enum : uint32_t
  {
    Hcr_tge = 1u << 27,
    Hcr_guest_default = 0x838003f,
    Cpacr_default = 0x5755555,
    Cntv_ctl_imask = 2,
  };

  Vcpu_state s;                   // 0x000
  uint8_t _res0[0x200 - sizeof(Vcpu_state)];
  uint8_t ext0;                   // 0x200
  uint8_t vgic_version;           // 0x201: 2 or 3
  uint16_t _res1;
  uint32_t ext1;                  // 0x204
  uint8_t _res2[0x408 - 0x208];
  uint32_t hcr[2];                // 0x408: the guest's HCR, low word first
  uint32_t _res3[5];
  uint32_t sctlr;                 // 0x424
  uint32_t _res4;
  uint32_t fcseidr;               // 0x42c: c13/c0/0
  uint32_t cntv_ctl;              // 0x430
  uint32_t _res5;
  uint32_t cntvoff[2];            // 0x438
  uint32_t vmpidr;                // 0x440
  uint32_t vpidr;                 // 0x444
  uint32_t _res6[2];
  Vgic_state vgic;                // 0x450
  Vcpu_sysregs sysregs;           // 0x4a8
  uint8_t _res7[0x1000 - 0x500];
};
static_assert(sizeof(Vcpu_ext_state) == 0x1000);
static_assert(__builtin_offsetof(Vcpu_ext_state, ext0) == 0x200);
static_assert(__builtin_offsetof(Vcpu_ext_state, hcr) == 0x408);
static_assert(__builtin_offsetof(Vcpu_ext_state, sctlr) == 0x424);
static_assert(__builtin_offsetof(Vcpu_ext_state, cntv_ctl) == 0x430);
static_assert(__builtin_offsetof(Vcpu_ext_state, cntvoff) == 0x438);
static_assert(__builtin_offsetof(Vcpu_ext_state, vmpidr) == 0x440);
static_assert(__builtin_offsetof(Vcpu_ext_state, vgic) == 0x450);
static_assert(__builtin_offsetof(Vcpu_ext_state, sysregs) == 0x4a8);

}
