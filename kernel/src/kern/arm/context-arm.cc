// The ARM half of the context switch: user thread registers, the
// per-context HYP register block, the extended-vCPU system registers and
// the stack switch.

#include "context.h"

#include "context_space.h"
#include "cp15.h"
#include "cpu.h"
#include "kassert.h"
#include "vgic.h"

extern "C" void context_switch_stacks(Context *next, Context *prev, Mword *prev_sp, Mword next_sp);
extern "C" void context_switched_in(Context *next, Context *prev);

namespace {

enum : Mword
{
  Hstr_host = 0x39f6f,
  Cpacr_host = 0xf00000,
  Hcr_tge_dc = 0x08001000,
  Sctlr_m = 1,
};

using Zv::Vcpu_sysregs;

Zv::Vcpu_ext_state *ext_state(Context const *c)
{ return reinterpret_cast<Zv::Vcpu_ext_state *>(c->vcpu_state()); }

// The four timer and thread-id words that precede the banked registers in
// Hyp_regs, then the banked registers: read into registers and stored with
// four stm (and loaded with four ldm), half the instructions of a store
// per register, on every switch.
constexpr unsigned hyp_ofs(unsigned o)
{ return o - __builtin_offsetof(Context::Hyp_regs, cntkctl); }
static_assert(hyp_ofs(__builtin_offsetof(Context::Hyp_regs, cntv_ctl)) == 4
              && hyp_ofs(__builtin_offsetof(Context::Hyp_regs, tpidrprw)) == 8
              && hyp_ofs(__builtin_offsetof(Context::Hyp_regs, contextidr)) == 12
              && hyp_ofs(__builtin_offsetof(Context::Hyp_regs, banked)) == 16);

void save_banked(Mword *b)
{
  asm volatile(
    "mrc p15, 0, r2, c14, c1, 0\n\tmrc p15, 0, r3, c14, c3, 1\n\t"
    "mrc p15, 0, r4, c13, c0, 4\n\tmrc p15, 0, r5, c13, c0, 1\n\t"
    "stmia %0!, {r2-r5}\n\t"
    "mrs r2, r8_fiq\n\tmrs r3, r9_fiq\n\tmrs r4, r10_fiq\n\tmrs r5, r11_fiq\n\t"
    "mrs r6, r12_fiq\n\tmrs r7, sp_fiq\n\tmrs r8, lr_fiq\n\tmrs r9, SPSR_fiq\n\t"
    "stmia %0!, {r2-r9}\n\t"
    "mrs r2, sp_irq\n\tmrs r3, lr_irq\n\tmrs r4, SPSR_irq\n\t"
    "mrs r5, sp_svc\n\tmrs r6, lr_svc\n\tmrs r7, SPSR_svc\n\t"
    "mrs r8, sp_abt\n\tmrs r9, lr_abt\n\t"
    "stmia %0!, {r2-r9}\n\t"
    "mrs r2, SPSR_abt\n\tmrs r3, sp_und\n\tmrs r4, lr_und\n\tmrs r5, SPSR_und\n\t"
    "stmia %0, {r2-r5}"
    : "+r"(b) : : "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "memory");
}

void load_banked(Mword const *b)
{
  asm volatile(
    "ldmia %0!, {r2-r5}\n\t"
    "mcr p15, 0, r2, c14, c1, 0\n\tmcr p15, 0, r3, c14, c3, 1\n\t"
    "mcr p15, 0, r4, c13, c0, 4\n\tmcr p15, 0, r5, c13, c0, 1\n\t"
    "ldmia %0!, {r2-r9}\n\t"
    "msr r8_fiq, r2\n\tmsr r9_fiq, r3\n\tmsr r10_fiq, r4\n\tmsr r11_fiq, r5\n\t"
    "msr r12_fiq, r6\n\tmsr sp_fiq, r7\n\tmsr lr_fiq, r8\n\tmsr SPSR_fiq, r9\n\t"
    "ldmia %0!, {r2-r9}\n\t"
    "msr sp_irq, r2\n\tmsr lr_irq, r3\n\tmsr SPSR_irq, r4\n\t"
    "msr sp_svc, r5\n\tmsr lr_svc, r6\n\tmsr SPSR_svc, r7\n\t"
    "msr sp_abt, r8\n\tmsr lr_abt, r9\n\t"
    "ldmia %0, {r2-r5}\n\t"
    "msr SPSR_abt, r2\n\tmsr sp_und, r3\n\tmsr lr_und, r4\n\tmsr SPSR_und, r5"
    : "+r"(b) : : "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "memory");
}

void save_sysregs(Vcpu_sysregs *r)
{
  r->csselr = MRC(2, c0, c0, 0);
  r->sctlr = MRC(0, c1, c0, 0);
  r->cpacr = MRC(0, c1, c0, 2);
  Unsigned64 const t0 = MRRC(0, c2), t1 = MRRC(1, c2);
  r->ttbr0[0] = Mword(t0);
  r->ttbr0[1] = Mword(t0 >> 32);
  r->ttbr1[0] = Mword(t1);
  r->ttbr1[1] = Mword(t1 >> 32);
  r->ttbcr = MRC(0, c2, c0, 2);
  r->dacr = MRC(0, c3, c0, 0);
  r->dfsr = MRC(0, c5, c0, 0);
  r->ifsr = MRC(0, c5, c0, 1);
  r->adfsr = MRC(0, c5, c1, 0);
  r->aifsr = MRC(0, c5, c1, 1);
  r->dfar = MRC(0, c6, c0, 0);
  r->ifar = MRC(0, c6, c0, 2);
  r->mair0 = MRC(0, c10, c2, 0);
  r->mair1 = MRC(0, c10, c2, 1);
  r->amair0 = MRC(0, c10, c3, 0);
  r->amair1 = MRC(0, c10, c3, 1);
  r->vbar = MRC(0, c12, c0, 0);
  r->fcseidr = MRC(0, c13, c0, 0);
}

void load_sysregs(Vcpu_sysregs const *r, Mword sctlr)
{
  MCR(2, c0, c0, 0, r->csselr);
  MCR(0, c1, c0, 0, sctlr);
  MCR(0, c1, c0, 2, r->cpacr);
  MCRR(0, c2, Unsigned64(r->ttbr0[1]) << 32 | r->ttbr0[0]);
  MCRR(1, c2, Unsigned64(r->ttbr1[1]) << 32 | r->ttbr1[0]);
  MCR(0, c2, c0, 2, r->ttbcr);
  MCR(0, c3, c0, 0, r->dacr);
  MCR(0, c5, c0, 0, r->dfsr);
  MCR(0, c5, c0, 1, r->ifsr);
  MCR(0, c5, c1, 0, r->adfsr);
  MCR(0, c5, c1, 1, r->aifsr);
  MCR(0, c6, c0, 0, r->dfar);
  MCR(0, c6, c0, 2, r->ifar);
  MCR(0, c10, c2, 0, r->mair0);
  MCR(0, c10, c2, 1, r->mair1);
  MCR(0, c10, c3, 0, r->amair0);
  MCR(0, c10, c3, 1, r->amair1);
  MCR(0, c12, c0, 0, r->vbar);
  MCR(0, c13, c0, 0, r->fcseidr);
}

// The hypervisor's own configuration, for contexts without a guest.
void load_host_config()
{
  MCR(4, c1, c1, 0, Context::Hcr_default);
  MCR(4, c1, c1, 3, Hstr_host);
  MCR(0, c1, c0, 0, (Cpu::Sctlr_default & ~Mword(0x1005)) | 0x1004);
  MCR(0, c1, c0, 2, Cpacr_host);
  MCR(0, c13, c0, 0, 0);
  MCR(4, c14, c1, 0, 1);                         // CNTHCTL: PL1PCTEN
}

// The switch's part for extended vCPUs, out of the way of the others: the
// guest system registers and the virtual GIC interface.
[[gnu::noinline]] void switch_ext_vcpu(Context *o, Context *t, Mword os, Mword ts, Mword t_hcr)
{
  Vgic *const vgic = Vgic::vgic();
  bool vgic_on = false;
  if (os & Thread_ext_vcpu_enabled)
    {
      save_sysregs(&ext_state(o)->sysregs);
      if ((os & Thread_vcpu_user) && vgic)
        vgic_on = vgic->save(&ext_state(o)->vgic);
    }

  if (ts & Thread_ext_vcpu_enabled)
    {
      Zv::Vcpu_ext_state const *e = ext_state(t);
      MCR(4, c1, c1, 3, 0);                      // HSTR
      Mword sctlr = e->sysregs.sctlr;
      if (t_hcr & Hcr_tge_dc)
        sctlr &= ~Sctlr_m;
      load_sysregs(&e->sysregs, sctlr);
      MCR(4, c0, c0, 5, e->vmpidr);
      MCR(4, c0, c0, 0, e->vpidr);
      if (ts & Thread_vcpu_user)
        {
          MCR(4, c14, c1, 0, 0);                 // CNTHCTL
          if (vgic)
            vgic->load(&e->vgic, vgic_on);
        }
      else
        {
          MCR(4, c14, c1, 0, 1);
          if (vgic_on)
            vgic->disable();
        }
      return;
    }

  load_host_config();
  if (vgic_on)
    vgic->disable();
}

}

// Inline into switch_cpu, its only caller.
[[gnu::always_inline]] inline void Context::switch_hyp_state(Context *o, Context *t)
{
  Mword const os = o->state(false), ts = t->state(false);
  Hyp_regs &s = o->_hyp;
  s.par = MRRC(0, c7);
  // Without the extended vCPU mode only the kernel writes HCR, and keeps
  // the current context's copy.
  if (os & Thread_ext_vcpu_enabled)
    s.hcr = MRC(4, c1, c1, 0);
  s.cntv_cval = MRRC(3, c14);
  save_banked(&s.cntkctl);           // cntkctl to contextidr, then banked
  o->_tpidruro = MRC(0, c13, c0, 3);

  Hyp_regs const &l = t->_hyp;
  MCRR(0, c7, l.par);
  MCR(4, c1, c1, 0, Mword(l.hcr));
  MCRR(4, c14, l.cntvoff);
  MCRR(3, c14, l.cntv_cval);
  load_banked(&l.cntkctl);
  if (!((os | ts) & Thread_ext_vcpu_enabled))
    return;

  switch_ext_vcpu(o, t, os, ts, Mword(l.hcr));
}

void Context::leave_ext_vcpu_mode(bool check)
{
  if (!(state(false) & Thread_ext_vcpu_enabled))
    return;
  state_del(Thread_ext_vcpu_enabled, check);
  _hyp.hcr = Hcr_default;
  load_host_config();
  if (Vgic *v = Vgic::vgic())
    v->disable();
}

void Context::switch_cpu(Context *t)
{
  _tpidrurw = MRC(0, c13, c0, 2);
  switch_hyp_state(this, t);
  MCR(0, c13, c0, 2, t->_tpidrurw);
  MCR(0, c13, c0, 3, t->_tpidruro);
  context_switch_stacks(t, this, &_kernel_sp, t->_kernel_sp);
}

namespace {

[[gnu::noinline]] void switched_in_from_lock_holder(Context *next, Context *prev)
{
  Context::switched_from(prev);
  switch_address_space(next, prev);
}

}

extern "C" void context_switched_in(Context *next, Context *prev)
{
  // Tail calls: the common switch, from a context without switch locks,
  // passes here with one look.
  if (prev->running_under_lock() == 2) [[unlikely]]
    return switched_in_from_lock_holder(next, prev);
  switch_address_space(next, prev);
}
