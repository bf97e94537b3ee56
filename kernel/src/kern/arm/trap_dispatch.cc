// Traps of threads: every exception of a guest enters here through the
// hyp-trap stub with the thread's frame. System calls go through
// sys_call_table, aborts to the page-fault path, the rest to the slow
// path and from there to the thread's exception handler.

#include "trap_dispatch.h"

#include "context.h"
#include "cp15.h"
#include "cpu_lock.h"
#include "entry_frame.h"
#include "exec_trace.h"
#include "fpu.h"
#include "jdb_entry_frame.h"
#include "jdb_hook.h"
#include "insn_patch.h"
#include "kassert.h"
#include "mem_op.h"
#include "pmem_window.h"
#include "sys_call_table.h"
#include "thread.h"

extern "C" void slow_trap(Kernel_entry_frame *f);

namespace {

enum : Mword
{
  Psr_thumb = 0x20,
  Psr_mode = 0x1f,
  Psr_mode_sys = 0x1f,
  User_cache_flush = 0xf0002,
};

void mem_op_fast_entry(Kernel_entry_frame *f)
{ f->r[0] = Mem_op::user_cache_maint(Thread::current_thread(), f->r[0], f->r[1], f->r[2]); }

// The link register of the mode the system call came from: where the
// caller continues.
Mword caller_lr(Kernel_entry_frame const *f)
{
  Mword lr;
  switch (f->psr & Psr_mode)
    {
    case 0x10: case 0x1f: return f->ulr;
    case 0x13: asm volatile("mrs %0, lr_svc" : "=r"(lr)); return lr;
    case 0x12: asm volatile("mrs %0, lr_irq" : "=r"(lr)); return lr;
    case 0x11: asm volatile("mrs %0, lr_fiq" : "=r"(lr)); return lr;
    case 0x17: asm volatile("mrs %0, lr_abt" : "=r"(lr)); return lr;
    case 0x1b: asm volatile("mrs %0, lr_und" : "=r"(lr)); return lr;
    default:
      assert(false && "thread-arm-32");
      return ~0UL;
    }
}

Fpu_trap fpu_trap_of(Thread *t, Kernel_entry_frame *f)
{
  return {t, t->fpu_state(), t->quota(), f->r, &f->pc, f->psr, &f->error};
}

// An address translation of the guest (Op2 of the c7, c8 operation: 0
// stage 1 of a PL1 read, 6 stages 1 and 2 of a user read): the result's
// address, or ~0 when it does not translate. PAR is kept.
template<unsigned Op2>
Unsigned64 guest_translate(Mword va)
{
  Unsigned64 saved, par;
  asm volatile("mrrc p15, 0, %Q0, %R0, c7" : "=r"(saved));
  asm volatile("mcr p15, 0, %0, c7, c8, %c1\n\tisb" : : "r"(va), "i"(Op2));
  asm volatile("mrrc p15, 0, %Q0, %R0, c7" : "=r"(par));
  asm volatile("mcrr p15, 0, %Q0, %R0, c7" : : "r"(saved));
  if (par & 1)
    return ~0ULL;
  return (par & 0xfffffff000ULL) | (va & 0xfff);
}

Unsigned64 guest_to_phys(Mword va) { return guest_translate<6>(va); }

}

Address Trap::guest_fault_address(Mword hsr, Address va)
{
  enum : Mword { Hsr_s1ptw = 1UL << 7, Fsc_perm_mask = 0x3c, Fsc_perm = 0x0c };
  Mword const hpfar = MRC(4, c6, c0, 4);
  if (hsr & Hsr_s1ptw)
    return hpfar << 8;
  if ((hsr & Fsc_perm_mask) == Fsc_perm)
    {
      Unsigned64 const ipa = guest_translate<0>(va);
      return ipa == ~0ULL ? ~0UL : Address(ipa);
    }
  return (hpfar << 8) | (va & 0xfff);
}

namespace {

bool read_guest_word(Mword va, Unsigned32 *w)
{
  Unsigned64 pa = guest_to_phys(va);
  if (pa == ~0ULL || pa >> 32)
    return false;
  Address k = Pmem_window::phys_to_virt(Address(pa));
  if (!k || k == ~0UL)
    return false;
  *w = *reinterpret_cast<Unsigned32 const *>(k);
  return true;
}

bool read_guest_half(Mword va, Unsigned32 *h)
{
  Unsigned32 w;
  if (!read_guest_word(va & ~3UL, &w))
    return false;
  *h = (va & 2) ? w >> 16 : w & 0xffff;
  return true;
}

bool is_simd_or_vfp(Unsigned32 insn, bool thumb)
{
  if ((insn & 0x0c000e00) == 0x0c000a00)
    return true;
  if (thumb)
    return (insn & 0xef000000) == 0xef000000 || (insn & 0xff100000) == 0xf9000000;
  return (insn & 0xfe000000) == 0xf2000000 || (insn & 0xff100000) == 0xf4000000;
}

// An undefined instruction that is the FPU's, with the unit off for this
// thread: true when the lazy switch resolved it.
bool undef_fpu_trap(Thread *t, Kernel_entry_frame *f)
{
  bool const thumb = f->psr & Psr_thumb;
  Mword const len = thumb ? 2 : 4;
  Mword &ip = t->exc_cont().ip != Thread::No_ip ? t->exc_cont().ip : f->pc;
  Mword const at = ip - len;
  Unsigned32 insn;
  if (thumb)
    {
      Unsigned32 h1, h2;
      if (!read_guest_half(at, &h1))
        {
          ip -= len;
          return true;
        }
      if (h1 < 0xe800 || !read_guest_half(at + 2, &h2))
        return false;
      insn = h1 << 16 | h2;
    }
  else if (!read_guest_word(at, &insn))
    {
      ip -= len;
      return true;
    }
  if (!is_simd_or_vfp(insn, thumb))
    return false;
  return Fpu::fpu.cpu(current_cpu()).undef_trap(fpu_trap_of(t, f), insn);
}

}

extern "C" {
constinit void (*sys_call_table[5])(Kernel_entry_frame *) = {
  nullptr, nullptr, Thread::sys_invoke, mem_op_fast_entry, slow_trap,
};
}

extern "C" void slow_trap(Kernel_entry_frame *f)
{
  Exec_trace::exception(f->pc, f->error, f->psr, f->usp);
  Thread *t = Thread::current_thread();
  unsigned const cls = f->exception_class();

  if (cls == Trap::Ec_svc && f->r[7] == User_cache_flush)
    {
      Address const start = f->r[0], end = f->r[1];
      f->r[0] = 0;
      if (f->r[2] == 0)
        Mem_op::user_cache_maint(t, Mem_op::Coherent, start, end);
      return;
    }

  if (cls == Trap::Ec_unknown && undef_fpu_trap(t, f))
    return;

  // Debug events of hardware breakpoints and watchpoints are the
  // debugger's.
  if (Jdb_entry_frame::is_debug_event(f->error))
    {
      nested_trap_handler(f);
      return;
    }

  Thread::deliver_exception(t, f);
}

namespace {

// The dispatcher's code, whose direct calls the switches rewrite, lies
// between these two symbols (kernel.ld).
#define TRAP_DISPATCH_TEXT gnu::section(".text.trap_dispatch")

[[gnu::noinline, TRAP_DISPATCH_TEXT]] void dispatch_by_class(Kernel_entry_frame *f, Thread *t)
{
  Trap::Decision d = Trap::classify(f->error, f->pc, t->state());

  switch (d.action)
    {
    case Trap::Fpu:
      if (Fpu::fpu.cpu(current_cpu()).coproc_trap(fpu_trap_of(t, f)))
        return;
      Thread::deliver_exception(t, f);
      return;

    case Trap::Syscall_dealien:
      t->state_del(Thread_dealien);
      [[fallthrough]];
    case Trap::Syscall:
      f->pc = caller_lr(f);
      t->state_del(Thread_cancel);
      if (t->state() & Thread_vcpu_enabled)
        t->vcpu_syscall_check(f);
      sys_call_table[d.slot](f);
      return;

    case Trap::Slow_trap_advance:
      t->state_del(Thread_cancel);
      f->pc += (f->psr & Psr_thumb) ? 2 : 4;
      slow_trap(f);
      return;

    case Trap::Deliver_advance:
      t->state_del(Thread_cancel);
      f->pc += (f->psr & Psr_thumb) ? 2 : 4;
      Thread::deliver_exception(t, f);
      return;

    case Trap::Slow_trap:
      slow_trap(f);
      return;

    case Trap::Page_fault:
      {
        bool const data = (f->error >> 26) == 0x24;
        Mword pfa = data ? MRC(4, c6, c0, 0) : MRC(4, c6, c0, 2);
        bool const resolved = t->handle_page_fault(pfa, f->error, f->pc, f);
        cpu_lock.lock();
        if (resolved)
          return;
        // An extended vCPU's guest faults at the address its fault handling
        // found.
        if (!(t->state() & Thread_ext_vcpu_enabled))
          f->pfa = pfa;
        slow_trap(f);
        return;
      }

    case Trap::Debug_event:
      f->pfa = Jdb_entry_frame::is_watchpoint(f->error) ? MRC(4, c6, c0, 0) : MRC(4, c6, c0, 2);
      slow_trap(f);
      return;

    case Trap::Deliver:
      Thread::deliver_exception(t, f);
      return;
    }
}

}

extern "C" [[TRAP_DISPATCH_TEXT]] void hyp_trap_dispatch(Kernel_entry_frame *f)
{
  Mword const hsr = MRC(4, c5, c2, 0);
  f->error = hsr;
  Thread *t = Thread::current_thread();
  // Straight to the entry for most traps (an IPC round trip makes two),
  // from system mode, where the caller's link register is the user one.
  if (Trap::is_plain_invoke(hsr, f->pc, t->state()) && (f->psr & Psr_mode) == Psr_mode_sys)
    {
      f->pc = f->ulr;
      Thread::sys_invoke(f);
      return;
    }
  dispatch_by_class(f, t);
}

// ------------------------------------------------------- the switches

extern "C" Unsigned32 _trap_dispatch_text_start[], _trap_dispatch_text_end[];

namespace {

constinit Unsigned32 *invoke_site;
constinit Unsigned32 *page_fault_site;

Unsigned32 *branch_site(Address to)
{ return Insn_patch::find_branch(_trap_dispatch_text_start, _trap_dispatch_text_end, to); }

template<typename F>
Address addr_of(F f) { return reinterpret_cast<Address>(f); }

Address member_addr(bool (Thread::*f)(Address, Mword, Mword, Kernel_entry_frame *))
{
  // A non-virtual member is its code address and a this-adjustment.
  static_assert(sizeof(f) == 2 * sizeof(Address));
  union { decltype(f) m; Address a[2]; } u{f};
  return u.a[0];
}

}

void Sys_call_table::init()
{
  invoke_site = branch_site(addr_of(Thread::sys_invoke));
  page_fault_site = branch_site(member_addr(&Thread::handle_page_fault));
  assert(invoke_site && page_fault_site && "the trap dispatcher's direct calls");
}

void Sys_call_table::set_invoke_entry(Entry *e)
{
  __atomic_store_n(&sys_call_table[2], e, __ATOMIC_RELEASE);
  Insn_patch::retarget(invoke_site, addr_of(e));
}

void Sys_call_table::set_page_fault_logging(bool on)
{
  Insn_patch::retarget(page_fault_site, member_addr(on ? &Thread::handle_page_fault_logged
                                                       : &Thread::handle_page_fault));
}
