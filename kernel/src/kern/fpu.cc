/*
 * Keeps, for each CPU, the record of whose registers are in the FPU, and moves them when another
 * thread needs the unit. switch_step() only opens or closes access at a context switch; the
 * registers move later in switchin(), which both trap handlers call only for an instruction whose
 * condition holds. Ownership is held in _owner, _owner_state and the thread's Thread_fpu_owner
 * bit, which change together. _fpexc carries FPEXC over the time access is trapped, and
 * switch_step() and switchin() write it back when they open access. init() must have run on a CPU
 * before its record is used.
 */
#include "fpu.h"

#include <stdio.h>
#include <string.h>

#include "context.h"
#include "fpu_regs.h"
#include "kassert.h"
#include "kmem_slab.h"
#include "ram_quota.h"
#include "thread_state.h"

DEFINE_PER_CPU constinit Per_cpu<Fpu> Fpu::fpu;
constinit bool Fpu::_d32 = false;

namespace {

constinit Static_kmem_slab state_cache;

}

// Bit n of the mask: the condition holds for NZCV = n.
constexpr Unsigned16 Fpu::condition_mask(unsigned cond)
{
  // For EQ the flag values with Z set are 4 to 7 and 12 to 15, which gives 0xf0f0. A psr with only
  // Z set has psr >> 28 = 4, and bit 4 of that mask is set, so condition_passes() says yes.
  Unsigned16 m = 0;
  for (unsigned f = 0; f < 16; ++f)
    {
      bool const n = f & 8, z = f & 4, c = f & 2, v = f & 1;
      bool holds = true;
      switch (cond)
        {
        case 0: holds = z; break;                 // EQ
        case 1: holds = !z; break;                // NE
        case 2: holds = c; break;                 // CS
        case 3: holds = !c; break;                // CC
        case 4: holds = n; break;                 // MI
        case 5: holds = !n; break;                // PL
        case 6: holds = v; break;                 // VS
        case 7: holds = !v; break;                // VC
        case 8: holds = c && !z; break;           // HI
        case 9: holds = !c || z; break;           // LS
        case 10: holds = n == v; break;           // GE
        case 11: holds = n != v; break;           // LT
        case 12: holds = !z && n == v; break;     // GT
        case 13: holds = z || n != v; break;      // LE
        default: break;                           // AL and unconditional
        }
      if (holds)
        m |= 1U << f;
    }
  return m;
}

constinit Unsigned16 const Fpu::_conditions[16] = {
  condition_mask(0), condition_mask(1), condition_mask(2), condition_mask(3),
  condition_mask(4), condition_mask(5), condition_mask(6), condition_mask(7),
  condition_mask(8), condition_mask(9), condition_mask(10), condition_mask(11),
  condition_mask(12), condition_mask(13), condition_mask(14), condition_mask(15),
};

bool Fpu::is_enabled() { return !(Fpu_regs::hcptr() & Hcptr_tcp); }
void Fpu::enable() { Fpu_regs::hcptr(Fpu_regs::hcptr() & ~Mword(Hcptr_tcp)); }
void Fpu::disable() { Fpu_regs::hcptr(Fpu_regs::hcptr() | Hcptr_tcp); }

Kmem_slab *Fpu::state_slab()
{ return state_cache.init(sizeof(Fpu_state), 4, "Fpu state", 1024, 128 << 10); }

void Fpu::init(unsigned cpu, bool resume)
{
  bool const boot = cpu == Cpu_number::boot_cpu();
  if (boot && !resume)
    puts("FPU: Initialize");

  Fpu_regs::cpacr(Fpu_regs::cpacr() | Cpacr_cp10_11);
  // Access has to be open before the first FPEXC or FPSID access below, which HCPTR would
  // otherwise trap.
  enable();
  Fpu_regs::fpexc(Fpu_regs::fpexc() | Fpexc_en);

  Fpu &f = fpu.cpu(cpu);
  Mword const id = Fpu_regs::fpsid();
  f._fpsid = id;
  // Set by the boot CPU alone and shared by all CPUs: it decides whether save_d() and load_d()
  // include d16-d31.
  if (boot)
    _d32 = ((id >> 16) & 0xe) && (Fpu_regs::mvfr0() & 0xf) == 2;
  if (!resume)
    printf("FPU%d: Subarch: %x, Part: %x, Rev: %x, Var: %x, Impl: %x\n", cpu,
           unsigned((id >> 16) & 0x7f), unsigned((id >> 8) & 0xff), unsigned(id & 0xf),
           unsigned((id >> 4) & 0xf), unsigned(id >> 24));

  f._fpexc = Fpu_regs::fpexc() | Fpexc_en;
  disable();
  // Whatever the unit held is not tracked any more, on resume as well, so the next switchin()
  // saves nobody.
  f._owner = nullptr;
  f._owner_state = nullptr;
  if (boot)
    state_slab();
}

void Fpu::save_state(Fpu_state *fpu_regs)
{
  assert(fpu_regs);
  Mword const e = Fpu_regs::fpexc();
  // The registers below are accessible only with EN set. The thread's own value was read first, so
  // a cleared EN is still what gets stored.
  Fpu_regs::fpexc(e | Fpexc_en);
  fpu_regs->fpexc = e;
  fpu_regs->fpscr = Fpu_regs::fpscr();
  // FPINST holds something only while EX flags a pending exception, and FPINST2 only if FP2V is
  // set as well.
  if (e & Fpexc_ex)
    {
      fpu_regs->fpinst = Fpu_regs::fpinst();
      if (e & Fpexc_fp2v)
        fpu_regs->fpinst2 = Fpu_regs::fpinst2();
    }
  Fpu_regs::save_d(fpu_regs->d, _d32);
}

void Fpu::restore_state(Fpu_state const *fpu_regs)
{
  assert(fpu_regs);
  Mword const e = fpu_regs->fpexc;
  Fpu_regs::fpexc(e | Fpexc_en);
  Fpu_regs::fpscr(fpu_regs->fpscr);
  if (e & Fpexc_ex)
    {
      Fpu_regs::fpinst(fpu_regs->fpinst);
      if (e & Fpexc_fp2v)
        Fpu_regs::fpinst2(fpu_regs->fpinst2);
    }
  Fpu_regs::load_d(fpu_regs->d, _d32);
  // Written last, because a thread that had EN clear would otherwise lock out the loads above.
  Fpu_regs::fpexc(e);
}

void Fpu::free_state(Fpu_state *s)
{
  // Read before the area goes back to the slab, since the pointer is stored inside it.
  Ram_quota *q = s->quota;
  state_slab()->free(s);
  if (q)
    q->free(sizeof(Fpu_state));
}

void Fpu::switch_step(Context *from, Context *to)
{
  if (_owner == from)
    {
      // The owner leaves: keep its FPEXC, and leave the unit enabled for
      // whoever saves the registers later.
      if (is_enabled())
        {
          _fpexc = Fpu_regs::fpexc();
          if (!(_fpexc & Fpexc_en))
            Fpu_regs::fpexc(_fpexc | Fpexc_en);
        }
      else if (!(_fpexc & Fpexc_en))
        {
          enable();
          Fpu_regs::fpexc(_fpexc);
          Fpu_regs::fpexc(_fpexc | Fpexc_en);
        }
      disable();
    }
  else if (_owner == to && _owner && !(to->state(false) & Thread_vcpu_fpu_disabled))
    {
      enable();
      Fpu_regs::fpexc(_fpexc);
    }
}

bool Fpu::switchin(Context *t, Fpu_state **state, Ram_quota *quota, bool alloc)
{
  // Tested before the assertion: a thread whose vCPU has the FPU off may still be the owner, as
  // switch_step() keeps trapping it without taking the unit away.
  if (t->state(false) & Thread_vcpu_fpu_disabled)
    return false;
  assert(_owner != t);

  if (!*state)
    {
      // An alien thread is refused only while it has no area; with one it is switched in like any
      // other.
      if (!alloc || (t->state(false) & Thread_alien))
        return false;
      Kmem_slab *slab = state_slab();
      // The quota is charged first, so a failing slab allocation has to give the charge back.
      if (!quota->alloc(slab->elem_size()))
        return false;
      auto *s = static_cast<Fpu_state *>(slab->alloc());
      if (!s)
        {
          quota->free(slab->elem_size());
          return false;
        }
      // A new owner starts with zeroed registers instead of what the last user of the memory left;
      // EN is set below so that its instruction can run.
      memset(s, 0, sizeof(*s));
      s->quota = quota;
      s->fpexc = Fpexc_en;
      *state = s;
    }

  enable();
  // save_state() reads FPEXC from the unit, so the old owner's value must be back in it, in place
  // of the one with EN forced on by switch_step().
  Fpu_regs::fpexc(_fpexc);

  if (Context *o = _owner)
    {
      assert(o->state(false) & Thread_fpu_owner);
      assert(_owner_state);
      save_state(_owner_state);
      o->state_del(Thread_fpu_owner);
    }

  restore_state(*state);
  t->state_add(Thread_fpu_owner);
  _owner = t;
  _owner_state = *state;
  return true;
}

void Fpu::release(Context *t, bool save)
{
  if (_owner != t)
    return;
  if (save)
    {
      enable();
      save_state(_owner_state);
    }
  t->state_del(Thread_fpu_owner, false);
  _owner = nullptr;
  _owner_state = nullptr;
  disable();
}

bool Fpu::coproc_trap(Fpu_trap const &t)
{
  Mword const hsr = *t.error;
  // Without CV the syndrome carries no condition, and 0xe stands for always.
  unsigned const cond = (hsr & Hsr_cv) ? (hsr >> 20) & 0xf : 0xe;
  if (!condition_passes(cond, t.psr))
    {
      assert(hsr & Hsr_il);
      *t.pc += 4;
      return true;
    }

  assert(!Fpu::is_enabled());
  // On failure the pc moves past the instruction, or past its first halfword in Thumb state, which
  // is the pc that undef_trap() expects on entry.
  if (switchin(t.thread, t.state, t.quota, true))
    return true;                       // executes again, now with access

  *t.pc += (t.psr & Psr_thumb) ? 2 : 4;
  return false;
}

bool Fpu::emulate_vmrs(Fpu_trap const &t, Mword insn) const
{
  // The mask leaves out the condition, the system register number and Rt. 0xeef03a10 is reduced to
  // 0x0ef00a10 and matches, with Rt = 3 and register 0, FPSID.
  if ((insn & 0x0ff00f90) != 0x0ef00a10)
    return false;
  unsigned const rt = (insn >> 12) & 0xf;
  // The frame's regs end at lr, so index 15 would lie outside them.
  if (rt == 15)
    return false;

  Mword v;
  bool const mvfr = (_fpsid >> 16) & 0xe;
  switch ((insn >> 16) & 0xf)
    {
    case 0: v = _fpsid; break;
    case 6: if (!mvfr) return false; v = Fpu_regs::mvfr1(); break;
    case 7: if (!mvfr) return false; v = Fpu_regs::mvfr0(); break;
    default: return false;
    }
  t.regs[rt] = v;
  if (t.psr & Psr_thumb)
    *t.pc += 2;
  return true;
}

bool Fpu::undef_trap(Fpu_trap const &t, Mword insn)
{
  bool const thumb = t.psr & Psr_thumb;
  unsigned const cond = insn >> 28;
  // Thumb encodings of these instructions have 0xe or 0xf in the top four bits, so they pass here.
  if (!condition_passes(cond, t.psr))
    {
      if (thumb)
        *t.pc += 2;
      return true;
    }

  if (is_enabled())
    {
      if (emulate_vmrs(t, insn))
        return true;
      *t.error &= ~Mword(Hsr_class_mask);
      return false;
    }

  if (!switchin(t.thread, t.state, t.quota, true))
    {
      // Report it as the access trap the thread would have seen.
      *t.error = Hsr_class_coproc | Hsr_cv | (Mword(cond) << 20) | 10;
      return false;
    }
  if (emulate_vmrs(t, insn))
    return true;
  *t.pc -= thumb ? 2 : 4;
  return true;
}
