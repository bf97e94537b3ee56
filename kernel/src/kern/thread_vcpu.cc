// Threads as virtual CPUs. A vCPU thread shares a state area with the
// kernel (Zv::Vcpu_state, in its task's kernel-user memory): instead of
// exception and page-fault IPC, and instead of queueing its senders, the
// kernel saves the interrupted state there and enters the thread's vCPU
// kernel code at its entry ip (an upcall). From its kernel mode the vCPU
// resumes a saved state, in its own task or in a user task (vCPU user
// mode). An extended vCPU runs a guest on the virtualisation extensions:
// its guest registers and virtual GIC move with the mode.
//
// The area is user memory, written by the vCPU's task at any time: every
// field the kernel acts on is read once.

#include "thread.h"

#include <stdio.h>
#include <zv/cap_selector.h>
#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/ipc_error.h>
#include <zv/ipc_timeout.h>

#include "cpu_lock.h"
#include "exec_trace.h"
#include "fpu.h"
#include "kassert.h"
#include "ku_mem.h"
#include "mem_space.h"
#include "obj_space.h"
#include "snapshot.h"
#include "task.h"

using Zv::Msg_tag;
using Zv::Vcpu_state;

namespace {

// The label carries the negated code, so ZV_EINVAL reaches the caller as -22.
Msg_tag error(long code) { return Msg_tag(-code, 0, 0, 0); }

// For the vCPU events: the debug ID of t's user task, 0 without one.
Mword user_task_id(Thread const *t)
{
  Mem_space *us = t->vcpu_user_space();
  return us ? Task::of(us)->dbg_id() : 0;
}

enum : Mword
{
  Kernel_mode_keep = Mword(~(Vcpu_state::F_irqs | Vcpu_state::F_page_faults
                             | Vcpu_state::F_user_mode)) & 0xffff,
  Psr_exc_clear = 1UL << 20,
  Err_keep_virq = 0x03ff0000,          // of the saved error word, on a virtual interrupt
  Selector_flags = 0x80f,              // clear in a task selector
  Zero_timeouts = 0x04000400,          // send and receive: at once
};

}

// ---------------------------------------------------------- enabling

void Thread::init_vcpu_state(bool ext)
{
  Vcpu_state *v = vcpu();
  v->version = Vcpu_state::Version;
  // The guest words are set up once: a repeated control on an extended vCPU rewrites the version
  // here and leaves its guest registers alone.
  if (!ext || (state(false) & Thread_ext_vcpu_enabled))
    return;

  Zv::Vcpu_ext_state *e = vcpu_ext();
  e->ext0 = 0;
  e->ext1 = 0;
  e->hcr[0] = Zv::Vcpu_ext_state::Hcr_guest_default;
  e->hcr[1] = 0;
  e->sctlr = 0;
  e->cntvoff[0] = e->cntvoff[1] = 0;
  Zv::Vcpu_sysregs &r = e->sysregs;
  r.csselr = r._res = r.amair0 = r.amair1 = r.vbar = r.fcseidr = 0;
  r.cpacr = Zv::Vcpu_ext_state::Cpacr_default;
  _hyp.hcr = Hcr_vcpu_kernel;
  vcpu_init_ext_regs(e);
}

Msg_tag Thread::sys_vcpu_control(Msg_tag tag, Zv::Utcb *utcb)
{
  if (tag.words() < 2 || !utcb->values[1])
    return error(ZV_EINVAL);
  bool const ext = utcb->values[0] & Vcpu_ctl_ext;
  Address const u = utcb->values[1];
  Mem_space *s = space();
  Ku_mem_region const *r = nullptr;
  if (s && s != kernel_space())
    r = Task::find_ku_mem(s, u, ext ? Vcpu_ext_size : Vcpu_size);
  if (!r)
    return error(ZV_EINVAL);

  Cpu_lock_guard guard;
  unsigned const home = home_cpu();
  bool const here = home == current_cpu();
  // The guest registers are loaded on the thread's own CPU.
  if (ext && !here && cpu_online(home))
    return error(ZV_EINVAL);

  // The area is set and filled before the enable bits go in below, because the upcall paths test
  // Thread_vcpu_enabled and then use vcpu() with no null check.
  _vcpu_state_user = u;
  set_vcpu_state(r->kernel_addr(u));
  init_vcpu_state(ext);
  vcpu()->kernel_tpidruro = this == current() ? read_tpidruro() : tpidruro();
  Mword const bits = Thread_vcpu_enabled | (ext ? Mword(Thread_ext_vcpu_enabled) : 0);
  if (here || !post_pending_state(0, bits))
    state_add(bits, false);
  else
    queue_on_home_cpu();
  return Msg_tag(0, 0, 0, 0);
}

// ---------------------------------------------------------- kernel mode

void Thread::vcpu_enter_kernel_mode(Vcpu_state *v)
{
  state_del(Thread_vcpu_user);
  // One read serves the saved word, the new word and the stack choice, so the three agree even if
  // the task rewrites the area meanwhile. F_irqs with F_exceptions is saved whole and leaves
  // F_exceptions as the kernel-mode state.
  Mword const st = read_once(v->state);
  v->saved_state = Unsigned16(st);
  v->state = Unsigned16(st & Kernel_mode_keep);
  // From user mode the entry starts on the vCPU's kernel stack; from kernel mode it goes on at the
  // interrupted sp, so that frames in use there are not overwritten.
  v->entry_sp = (st & Vcpu_state::F_user_mode) ? read_once(v->kernel_sp) : regs()->usp;

  // The flag shares a word with the user space pointer. Clearing it and testing the old value in
  // one step means that registers and address space go back only if the user task's were active;
  // an upcall out of kernel mode returns here.
  if (!(__atomic_fetch_and(&_vcpu_user_space, ~Mword(Vcpu_user_active), __ATOMIC_RELAXED)
        & Vcpu_user_active))
    return;
  state_del(Thread_vcpu_fpu_disabled);
  vcpu_kernel_regs(v);
  if (this == current())
    activate_space();
}

void Thread::set_vcpu_user_active()
{ __atomic_fetch_or(&_vcpu_user_space, Mword(Vcpu_user_active), __ATOMIC_RELAXED); }

void Thread::vcpu_to_entry(Kernel_entry_frame *f, Mword psr)
{
  // Overwrites r, sp, pc and psr of the frame, so callers must have the interrupted state stored
  // already. r0 carries the area's user address, from which the entry code finds that state.
  Vcpu_state const *v = vcpu();
  for (Mword &r : f->r)
    r = 0;
  f->r[0] = _vcpu_state_user;
  f->usp = v->entry_sp;
  f->pc = read_once(v->entry_ip);
  f->psr = psr;
}

void Thread::vcpu_via_trampoline()
{
  Kernel_entry_frame *f = regs();
  // Parks the real pc and psr until vcpu_upcall_complete puts them in the saved state. Meanwhile
  // an ip other than No_ip marks an upcall on its way, and the upcall paths start no other.
  _exc_cont.ip = f->pc;
  _exc_cont.psr = f->psr;
  f->pc = reinterpret_cast<Mword>(&vcpu_upcall_trampoline);
  f->psr = (f->psr & ~Mword(Psr_mode_mask)) | Psr_kill;
}

void Thread::vcpu_upcall_complete(Kernel_entry_frame *f)
{
  Vcpu_state *v = vcpu();
  Mword const pc = _exc_cont.ip, psr = _exc_cont.psr;
  _exc_cont.ip = No_ip;
  for (unsigned i = 0; i < 13; ++i)
    v->saved.r[i] = f->r[i];
  v->saved.sp = f->usp;
  v->saved.lr = f->ulr;
  v->saved.pc = pc;
  v->saved.psr = psr;
  vcpu_to_entry(f, (psr & ~Mword(Psr_mode_mask)) | Psr_mode_sys);
}

// --------------------------------------------------------------- upcalls

Thread::Vcpu_trap Thread::vcpu_take_trap(Kernel_entry_frame *f, Mword upcalls)
{
  if (!(state() & Thread_vcpu_enabled))
    return Vcpu_trap_no;
  Vcpu_state *v = vcpu();
  if (!(read_once(v->state) & upcalls))
    return Vcpu_trap_no;
  // An upcall on its way comes first; the trap comes again afterwards,
  // or is lost as an interrupt would be.
  if (_exc_cont.ip != No_ip)
    return Vcpu_trap_later;
  vcpu_enter_kernel_mode(v);
  __builtin_memcpy(&v->saved, f, sizeof(v->saved));
  return Vcpu_trap_taken;
}

bool Thread::vcpu_exception_upcall(Kernel_entry_frame *f)
{
  Vcpu_trap const t = vcpu_take_trap(f, Vcpu_state::F_exceptions);
  if (t != Vcpu_trap_taken)
    return t == Vcpu_trap_later;
  // Logged before vcpu_to_entry replaces pc and sp in f. The top six bits of the error word are
  // the exception class: 0x12 << 26 logs class 0x12.
  Exec_trace::vcpu_event(Exec_trace::Vcpu_rec::Exc, vcpu()->saved_state, f->pc, f->usp,
                         user_task_id(this), f->error, Unsigned8(f->error >> 26));
  if (is_vfp_trap(f->error))
    store_fpu_exc_regs(access_utcb());
  vcpu_to_entry(f, ((f->psr & ~(Psr_exc_clear | 0xff)) | Psr_mode_sys | Psr_aif));
  return true;
}

bool Thread::vcpu_page_fault_upcall(Address pfa, Mword error, Kernel_entry_frame *f)
{
  Vcpu_trap const t = vcpu_take_trap(f, Vcpu_state::F_page_faults);
  if (t != Vcpu_trap_taken)
    return t == Vcpu_trap_later;
  Vcpu_state *v = vcpu();
  Exec_trace::vcpu_event(Exec_trace::Vcpu_rec::Pf, v->saved_state, f->pc, pfa, user_task_id(this),
                         error);
  // These follow the copy in vcpu_take_trap, which filled the whole of v->saved from the frame,
  // these two fields included; written earlier they would be lost.
  v->saved.pfa = pfa;
  v->saved.error = error;
  vcpu_to_entry(f, (f->psr & ~Mword(Psr_mode_mask)) | Psr_mode_sys);
  return true;
}

bool Thread::vcpu_irq_upcall(Mword virq)
{
  Mword const st = state();
  Mword const guest = Thread_ext_vcpu_enabled | Thread_vcpu_user;
  // Both guest bits must be set, so this serves only an extended vCPU in user mode, and not while
  // it is in an IPC or has an upcall on its way.
  if ((st & guest) != guest || (st & Thread_ipc_mask) || _exc_cont.ip != No_ip || is_killed())
    return false;
  Vcpu_state *v = vcpu();
  if (!(read_once(v->state) & Vcpu_state::F_exceptions))
    return false;
  vcpu_enter_kernel_mode(v);
  // Bits 16 to 25 of the old error word survive: 0x12345678 contributes 0x02340000.
  v->saved.error = Err_virq | (read_once(v->saved.error) & Err_keep_virq) | virq;
  vcpu_via_trampoline();
  return true;
}

int Thread::vcpu_ipc_upcall(Thread *p, Sender *s)
{
  Mword const ps = p->state();
  if ((ps & Thread_ipc_mask) || !(ps & Thread_vcpu_enabled) || p->_exc_cont.ip != No_ip
      || p->is_killed())
    return 0;
  Vcpu_state *v = p->vcpu();
  if (!(read_once(v->state) & Vcpu_state::F_irqs))
    return 0;
  p->vcpu_enter_kernel_mode(v);
  Exec_trace::vcpu_event(Exec_trace::Vcpu_rec::Ipc, user_task_id(p), reinterpret_cast<Mword>(s),
                         p->regs()->usp, 0);
  // The message goes to the area, not to p's entry frame, which still holds the interrupted
  // registers that vcpu_upcall_complete has to save.
  p->_rcv_regs = reinterpret_cast<Kernel_entry_frame *>(v->ipc);
  v->saved.error = read_once(v->saved.error) | Err_ipc;
  p->_rcv_partner = s;
  p->state_add(Thread_rcv_wait);
  p->vcpu_via_trampoline();
  return 5;
}

void Thread::vcpu_set_pending(bool pending)
{
  Vcpu_state *v = vcpu();
  if (!v)
    return;
  // Atomic, since the vCPU's task may change other bits of the same word. sys_vcpu_resume tests
  // the flag.
  if (pending)
    __atomic_fetch_or(&v->sticky, Unsigned16(Vcpu_state::S_irq_pending), __ATOMIC_RELAXED);
  else
    __atomic_fetch_and(&v->sticky, Unsigned16(~Vcpu_state::S_irq_pending), __ATOMIC_RELAXED);
}

void Thread::vcpu_syscall_check(Kernel_entry_frame const *f)
{
  if (!(read_once(vcpu()->state) & Vcpu_state::F_irqs))
    return;
  if (!(f->r[2] & ZV_SYSF_RECV) && !(f->r[0] & 0xfff))
    return;
  printf("\n\e[31mKERNEL\e[m: Warning: VCPU makes syscall with IRQs enabled: PC=%lx\n",
         static_cast<unsigned long>(f->pc));
}

// ---------------------------------------------------------------- resume

Msg_tag Thread::vcpu_take_user_task(Task *caller, Vcpu_state *v)
{
  // A low digit of Task_drop drops the user task, a selector with the flag bits clear names a new
  // one, and anything else keeps the present one. A served request gets Task_taken, so 0x5008
  // turns into 0x5009 and the next resume passes over it.
  Mword const req = read_once(v->user_task);
  if ((req & 0xf) == Vcpu_state::Task_drop)
    drop_vcpu_user_space();
  else if (!(req & Selector_flags))
    {
      Obj_space::Cap const c = caller->obj_space()->lookup(req >> ZV_CAP_SHIFT);
      Task *t = kobject_cast<Task>(c.obj);
      if (t && !(c.rights & ZV_CAP_FPAGE_S))
        return error(ZV_EPERM);
      if (t)
        {
          // The new reference is taken before the old task is let go, which matters when both are
          // the same task.
          t->inc_ref();
          set_vcpu_user_space(t, false);
        }
      else
        drop_vcpu_user_space();
    }
  else
    return Msg_tag(0, 0, 0, 0);
  v->user_task = req | Vcpu_state::Task_taken;
  return Msg_tag(0, 0, 0, 0);
}

Msg_tag Thread::vcpu_map_items(Task *caller, Msg_tag tag, Zv::Utcb *utcb)
{
  Task *to = Task::of(vcpu_user_space());
  // Items lie behind the words, two values each: with one word and two items they are values 1 and
  // 2, then 3 and 4. When an item fails, nothing here undoes the ones before it.
  unsigned w = tag.words();
  for (unsigned i = 0; i < tag.items(); ++i, w += 2)
    {
      if (w + 1 >= Zv::Utcb::Max_words)
        return error(ZV_EINVAL);
      Mword const r = to->map_from(caller, Zv_fpage(utcb->values[w + 1]), utcb->values[w]);
      if (r == Task::Map_invalid)
        return error(ZV_EINVAL);
      if (r & 0xff)
        {
          utcb->error = r;
          return Msg_tag(Msg_tag::Error);
        }
    }
  return Msg_tag(0, 0, 0, 0);
}

bool Thread::vcpu_irq_on_resume(Vcpu_state *v, Mword saved)
{
  auto *msg = reinterpret_cast<Kernel_entry_frame *>(v->ipc);
  ipc_send_receive(Msg_tag(), 0, nullptr, true, nullptr, Zero_timeouts, msg, 0);
  // A timeout means that the sender has gone; the upcall is made all the same, with the error in
  // the message tag. Another error gives the upcall up, and the saved state is resumed.
  Mword const e = access_utcb()->error;
  if (e && e != Zv::Ipc_error::Rcv_timeout)
    return false;

  v->saved.error = read_once(v->saved.error) | Err_ipc;
  v->state = Unsigned16(saved & Kernel_mode_keep);
  v->entry_sp = (saved & Vcpu_state::F_user_mode) ? read_once(v->kernel_sp) : read_once(v->saved.sp);
  vcpu_to_entry(regs(), Psr_mode_sys | Psr_aif);
  return true;
}

Msg_tag Thread::sys_vcpu_resume(Task *caller, Msg_tag tag, Zv::Utcb *utcb)
{
  if (this != current() || !(state() & Thread_vcpu_enabled))
    return error(ZV_EINVAL);
  assert(cpu_lock.test());
  Vcpu_state *v = vcpu();

  // Comes before the user-mode check below, so one resume can name a task and enter it.
  Msg_tag r = vcpu_take_user_task(caller, v);
  if (r.raw())
    return r;
  if (vcpu_user_space() && tag.items())
    {
      r = vcpu_map_items(caller, tag, utcb);
      if (r.raw())
        return r;
    }

  Mword const saved = read_once(v->saved_state);
  if ((saved & Vcpu_state::F_irqs) && (read_once(v->sticky) & Vcpu_state::S_irq_pending)
      && vcpu_irq_on_resume(v, saved))
    return Msg_tag(Resumed);

  v->state = Unsigned16(saved);
  bool const user = saved & Vcpu_state::F_user_mode;
  Task *t = Task::of(space());
  if (user)
    {
      Mem_space *us = vcpu_user_space();
      if (!us)
        return error(ZV_ENOENT);
      t = Task::of(us);
      // Without F_fpu_user the thread has no FPU while it runs the user task;
      // vcpu_enter_kernel_mode lifts the ban.
      if (saved & Vcpu_state::F_fpu_user)
        state_del(Thread_vcpu_fpu_disabled);
      else
        {
          state_add(Thread_vcpu_fpu_disabled);
          Fpu::fpu.cpu(current_cpu()).release(this, true);
        }
      vcpu_user_regs(v);
    }
  Exec_trace::vcpu_event(Exec_trace::Vcpu_rec::Resume, saved, v->saved.pc, v->saved.sp,
                         t->dbg_id());
  t->switch_in(this, v, user);
  // Resumed stands for no reply: r0 already holds the value to resume with, and a tag written
  // there would destroy it.
  return Msg_tag(Resumed);
}
