/*
 * Counts the calls, but still sets the hypervisor configuration and the user thread pointer, so
 * tests can follow both.
 */
#include "thread_vcpu_fake.h"

unsigned Thread_vcpu_fake::kernel_regs;
unsigned Thread_vcpu_fake::user_regs;
unsigned Thread_vcpu_fake::init_ext_regs;

void Thread::vcpu_kernel_regs(Zv::Vcpu_state *v)
{
  ++Thread_vcpu_fake::kernel_regs;
  // Depends on the state bit, so the extended mode must be set or cleared before this call.
  _hyp.hcr = (state(false) & Thread_ext_vcpu_enabled) ? Mword(Hcr_vcpu_kernel)
                                                      : Mword(Hcr_default);
  set_user_tp(tpidrurw(), v->kernel_tpidruro);
}

void Thread::vcpu_user_regs(Zv::Vcpu_state *v)
{
  ++Thread_vcpu_fake::user_regs;
  set_user_tp(tpidrurw(), v->user_tpidruro);
}

void Thread::vcpu_init_ext_regs(Zv::Vcpu_ext_state *e)
{
  ++Thread_vcpu_fake::init_ext_regs;
  e->vgic_version = 2;
}

extern "C" void vcpu_upcall_trampoline() {}
