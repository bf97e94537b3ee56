// The ARM ends of vCPUs: the registers that change with the vCPU's mode,
// and the C end of the upcall trampoline. A thread that is not current
// keeps its registers in the copies the context switch loads: the
// context's HYP block and thread-ID register, and the system registers
// in an extended vCPU's state area.

#include "thread.h"

#include "cp15.h"
#include "cpu.h"
#include "snapshot.h"
#include "timer_regs.h"
#include "vgic.h"

namespace {

using Zv::Vcpu_ext_state;

// The SCTLR of an extended vCPU's kernel code: the MMU off, caches on.
Mword vcpu_kernel_sctlr()
{ return (Cpu::Sctlr_default & ~Mword(0x10001005)) | 0x1004; }

void write_hcr(Mword v)
{
  MCR(4, c1, c1, 0, v);
  asm volatile("isb" ::: "memory");
}

}

void Thread::vcpu_init_ext_regs(Vcpu_ext_state *e)
{
  Vgic *g = Vgic::vgic();
  e->vgic_version = g ? Unsigned8(g->version()) : 0;
  if (g)
    g->setup_state(&e->vgic);
  e->sysregs.sctlr = vcpu_kernel_sctlr();
  e->vmpidr = MRC(0, c0, c0, 5);
  e->vpidr = MRC(0, c0, c0, 0);
  if (this != current())
    return;
  MCR(0, c1, c0, 0, e->sysregs.sctlr);
  MCR(4, c1, c1, 3, 0);                          // HSTR: no CP15 traps
  write_hcr(Hcr_vcpu_kernel);
}

void Thread::vcpu_kernel_regs(Zv::Vcpu_state *v)
{
  bool const cur = this == current();
  if (state() & Thread_ext_vcpu_enabled)
    {
      auto *e = reinterpret_cast<Vcpu_ext_state *>(v);
      Mword const hcr = cur ? MRC(4, c1, c1, 0) : Mword(_hyp.hcr);
      e->hcr[0] = hcr;
      e->hcr[1] = 0;
      if (!(hcr & Vcpu_ext_state::Hcr_tge))
        {
          // The guest's registers go to the area, the vCPU kernel's come.
          Mword const ksctlr = vcpu_kernel_sctlr();
          if (cur)
            {
              v->user_tpidruro = read_tpidruro();
              e->sctlr = MRC(0, c1, c0, 0);
              e->fcseidr = MRC(0, c13, c0, 0);
              e->cntv_ctl = Timer_regs::cntv_ctl();
              MCR(0, c1, c0, 0, ksctlr);
              MCR(0, c13, c0, 0, 0);
              Timer_regs::set_cntv_ctl(0);
              Timer_regs::set_cnthctl(1);
              if (Vgic *g = Vgic::vgic())
                g->save_and_disable(&e->vgic);
            }
          else
            {
              // The switch saved the interface when the thread left.
              v->user_tpidruro = tpidruro();
              e->sctlr = e->sysregs.sctlr;
              e->fcseidr = e->sysregs.fcseidr;
              e->cntv_ctl = _hyp.cntv_ctl;
              _hyp.cntv_ctl = 0;
            }
          e->sysregs.sctlr = ksctlr;
          e->sysregs.fcseidr = 0;
        }
      _hyp.hcr = Hcr_vcpu_kernel;
    }
  else
    _hyp.hcr = Hcr_default;

  Mword const tp = read_once(v->kernel_tpidruro);
  _tpidruro = tp;
  if (!cur)
    return;
  write_tpidruro(tp);
  write_hcr(Mword(_hyp.hcr));
}

void Thread::vcpu_user_regs(Zv::Vcpu_state *v)
{
  if (state() & Thread_ext_vcpu_enabled)
    {
      auto *e = reinterpret_cast<Vcpu_ext_state *>(v);
      Mword const hcr = read_once(e->hcr[0]) | Hcr_guest_forced;
      _hyp.hcr = hcr;
      if (!(hcr & Vcpu_ext_state::Hcr_tge))
        {
          MCR(0, c1, c0, 0, read_once(e->sctlr));
          MCR(0, c13, c0, 0, read_once(e->fcseidr));
          Timer_regs::set_cntv_ctl(read_once(e->cntv_ctl));
          Unsigned64 const off = Unsigned64(read_once(e->cntvoff[1])) << 32 | read_once(e->cntvoff[0]);
          _hyp.cntvoff = off;
          MCRR(4, c14, off);
          MCR(4, c0, c0, 5, read_once(e->vmpidr));
          MCR(4, c0, c0, 0, read_once(e->vpidr));
          Timer_regs::set_cnthctl(0);
          if (Vgic *g = Vgic::vgic())
            g->load(&e->vgic, true);
        }
    }
  else
    _hyp.hcr = Hcr_default;

  Mword const tp = read_once(v->user_tpidruro);
  _tpidruro = tp;
  write_tpidruro(tp);
  write_hcr(Mword(_hyp.hcr));
}

extern "C" void vcpu_upcall_entry(Kernel_entry_frame *f)
{ Thread::current_thread()->vcpu_upcall_complete(f); }
