// The lazily switched FPU. At most one thread per CPU owns the unit's
// registers; every other thread runs with FPU access trapped to HYP mode
// (HCPTR TCP10/TCP11), and its first FPU instruction saves the owner's
// registers and loads its own. A save area is allocated only when a thread
// first uses the FPU.
#pragma once

#include "per_cpu_data.h"
#include "types.h"

class Context;
class Kmem_slab;
class Ram_quota;

// A thread's FPU registers while it does not own the unit.
struct Fpu_state
{
  Mword fpexc, fpscr, fpinst, fpinst2;
  Mword d[64];                         // d0-d31; d16-d31 only with 32 registers
  Ram_quota *quota;                    // charged for the area
};
static_assert(sizeof(Fpu_state) == 276);

// What the FPU's trap paths need of the trapped thread and its entry frame.
struct Fpu_trap
{
  Context *thread;
  Fpu_state **state;                   // the thread's save area, 0 = none yet
  Ram_quota *quota;                    // pays for a new area
  Mword *regs;                         // r0-r12, sp and lr of the frame
  Mword *pc;
  Mword psr;
  Mword *error;                        // the HSR of the trap
};

class Fpu
{
public:
  enum : Mword
  {
    Fpexc_ex = 1UL << 31,
    Fpexc_en = 1UL << 30,
    Fpexc_fp2v = 1UL << 28,
    Hcptr_tcp = 0xc00,                 // TCP10 and TCP11
    Cpacr_cp10_11 = 0xf00000,
    Psr_thumb = 0x20,
    Hsr_il = 1UL << 25,
    Hsr_cv = 1UL << 24,
    Hsr_class_mask = 0x3fUL << 26,
    Hsr_class_coproc = 0x07UL << 26,
  };

  constexpr Fpu() = default;

  // The thread whose registers are in the unit, and its save area.
  Context *owner() const { return _owner; }
  Fpu_state *owner_state() const { return _owner_state; }
  Mword fpsid() const { return _fpsid; }
  // FPEXC as written back whenever access is enabled.
  Mword saved_fpexc() const { return _fpexc; }

  // Per-CPU set-up: start-up stage 2 for the boot CPU, then each
  // application CPU; builds the save-area slab on first use.
  static void init(unsigned cpu, bool resume);
  static bool is_enabled();
  static void enable();
  static void disable();
  static bool has_d32() { return _d32; }

  static void save_state(Fpu_state *fpu_regs);
  static void restore_state(Fpu_state const *fpu_regs);
  // The "Fpu state" slab.
  static Kmem_slab *state_slab();
  // A thread's area back to the slab, its size back to the quota in it.
  static void free_state(Fpu_state *s);

  // The context switch's part, on this CPU's record: access for the owner,
  // a trap for everybody else.
  void switch_step(Context *from, Context *to);
  // Makes t, with its save area in *state, the owner; allocates the area
  // (charged to quota) when there is none and alloc is set.
  bool switchin(Context *t, Fpu_state **state, Ram_quota *quota, bool alloc);
  // t gives up the unit on this CPU (migration: save; death: no save).
  void release(Context *t, bool save);

  // Condition cond (ARM encoding) on the flags of psr.
  static bool condition_passes(unsigned cond, Mword psr)
  { return _conditions[cond & 0xf] & (1U << (psr >> 28)); }

  // A coprocessor-access trap on CP10/CP11 or Advanced SIMD (on this
  // CPU's record); true when it is resolved and the thread resumes.
  bool coproc_trap(Fpu_trap const &t);
  // An undefined instruction recognised as VFP/Advanced SIMD, with the pc
  // after it (after its first halfword in Thumb state).
  bool undef_trap(Fpu_trap const &t, Mword insn);

  static Per_cpu<Fpu> fpu;

private:
  static constexpr Unsigned16 condition_mask(unsigned cond);
  static Unsigned16 const _conditions[16];

  bool emulate_vmrs(Fpu_trap const &t, Mword insn) const;

  Context *_owner = nullptr;
  Fpu_state *_owner_state = nullptr;
  Mword _fpsid = 0;
  Mword _fpexc = 0;
  static bool _d32;
};
