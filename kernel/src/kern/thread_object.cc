// The thread as a kernel object: the thread protocol (label -12) behind a
// thread capability, the factory's create function, and the deletion
// stages. Every other use of a thread capability is IPC with the thread.

#include "thread.h"

#include <new>
#include <zv/cap_selector.h>
#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/ipc_error.h>
#include <zv/kip.h>
#include <zv/protocols.h>

#include "cpu_lock.h"
#include "drq.h"
#include "exec_trace.h"
#include "kassert.h"
#include "kip.h"
#include "ku_mem.h"
#include "ready_queue.h"
#include "task.h"

using Zv::Msg_tag;

static_assert(long(Thread::Protocol) == long(ZV_PROTO_THREAD));

// The Kobject part lies behind the context and the sender part; its
// position is filled in by dyn_type().
constinit Dyn_type_base Thread::Type_bases[1] = {{&Kobject::Type, 0}};
constinit Kobject_type const Thread::Type{"Thread", Type_bases, 1, sizeof(Thread)};

namespace {

// The tag register of an invocation in the trap frame.
enum : unsigned { Reg_tag = 0 };

Msg_tag error(long code) { return Msg_tag(-code, 0, 0, 0); }
Msg_tag ok(unsigned words) { return Msg_tag(0, words, 0, 0); }

Ready_queue &rq_of(unsigned cpu) { return Sched_context::rq.cpu(cpu); }

// The first typed item of a request: {item word, flexpage} right after
// the untyped words, inside the message registers.
enum Item_check { Item_ok, Item_missing, Item_not_obj };

Item_check first_obj_item(Msg_tag tag, Zv::Utcb const *utcb, Zv_fpage *fp)
{
  unsigned const w = tag.words();
  if (!tag.items() || w + 2 > Zv::Utcb::Max_words)
    return Item_missing;
  *fp = Zv_fpage(utcb->values[w + 1]);
  if (!utcb->values[w] || fp->type() != Zv_fpage::Obj)
    return Item_not_obj;
  return Item_ok;
}

// The answer to an item that is no object flexpage.
Msg_tag item_error(Zv::Utcb *utcb)
{
  utcb->error = Zv::Ipc_error::Snd_overflow;
  return Msg_tag(Msg_tag::Error);
}

struct Ex_regs_args
{
  Mword ip, sp, flags;
};

Mword ex_regs_drq(Drq *, Context *target, void *arg)
{
  Ex_regs_args *a = static_cast<Ex_regs_args *>(arg);
  static_cast<Thread *>(target)->ex_regs(&a->ip, &a->sp, a->flags);
  return 0;
}

Mword stats_drq(Drq *, Context *target, void *arg)
{
  *static_cast<Unsigned64 *>(arg) = target->consumed_time();
  return 0;
}

}

// Until IRQ objects exist no capability names one: the IRQ unit's
// down-cast to the line of an IRQ object.
__attribute__((weak)) Irq_line *irq_object_line(Kobject_interface *)
{ return nullptr; }

Dyn_type_result Thread::dyn_type() const
{
  // No constant expression takes a base's position; every look writes
  // the same value before anyone follows the record's bases.
  Mword const pos = reinterpret_cast<Address>(static_cast<Kobject const *>(this))
                    - reinterpret_cast<Address>(this);
  __atomic_store_n(&Type_bases[0].pos, pos, __ATOMIC_RELAXED);
  return {&Type, static_cast<Context const *>(this)};
}

// ----------------------------------------------------------------- creation

Thread *Thread::create_thread(Ram_quota *q)
{
  void *b = alloc_block(q);
  return b ? new (b) Thread(q) : nullptr;
}

Kobject *Thread::create(Ram_quota *q, Mem_space *, Msg_tag, Zv::Utcb *, int *err)
{
  *err = ZV_ENOMEM;
  return create_thread(q);
}

// ----------------------------------------------------------------- deletion

void Thread::destroy(Reap_list *reap)
{
  Kobject::destroy(reap);
  // The kill first, on the thread's CPU, also for a thread that never
  // ran: an exchange of registers that another CPU started before the
  // capabilities went would otherwise start it after the test below,
  // and it would run on while its memory is freed. Killing a dead thread
  // changes nothing but the kill mark, which keeps it dead.
  bool const killed = kill();
  assert(killed && "kill()");
  (void)killed;
  if (state(false) & Thread_dead)
    release_space();
  assert(_magic == Magic && "_magic == magic");
}

void Thread::put_and_reap(Reap_list *reap)
{
  if (put_and_reap())
    begin_delete(reap);
}

void Thread::invoke_request(Mword flags, Mword rights, Kernel_entry_frame *f, Zv::Utcb *utcb)
{
  Msg_tag const tag(f->r[Reg_tag]);
  Task *caller = Task::of(current_thread()->space());
  Msg_tag const r = invoke_thread(caller, rights, tag, utcb);
  // A resumed vCPU continues in the state its frame holds now.
  if (r.raw() == Resumed)
    return;
  // Failures of the message itself are answered to senders, too.
  if ((flags & ZV_SYSF_RECV) || r.has_error() || !tag.words())
    f->r[Reg_tag] = r.raw();
}

Msg_tag Thread::invoke_thread(Task *caller, Mword rights, Msg_tag tag, Zv::Utcb *utcb)
{
  if (!tag.words())
    return error(ZV_EMSGTOOSHORT);

  Mword const op = utcb->values[0] & 0xffff;
  switch (op)
    {
    case Op_control: case Op_ex_regs: case Op_switch: case Op_stats: case Op_vcpu_resume:
    case Op_register_del_irq: case Op_modify_senders: case Op_vcpu_control: case Op_set_tpidruro:
      break;
    default:
      return error(ZV_ENOSYS);
    }

  // Every operation changes or reveals the thread: it needs S, as the
  // capabilities of the system's own programs carry.
  if (!(rights & ZV_CAP_FPAGE_S))
    return error(ZV_EPERM);

  switch (op)
    {
    case Op_control: return sys_control(caller, tag, utcb);
    case Op_ex_regs: return sys_ex_regs(tag, utcb);
    case Op_switch: return sys_switch(utcb);
    case Op_stats: return sys_stats(utcb);
    case Op_vcpu_resume: return sys_vcpu_resume(caller, tag, utcb);
    case Op_register_del_irq: return sys_register_del_irq(caller, tag, utcb);
    case Op_modify_senders: return sys_modify_senders(tag, utcb);
    case Op_vcpu_control: return sys_vcpu_control(tag, utcb);
    default: return sys_set_tpidruro(tag, utcb);
    }
}

// ------------------------------------------------------------------ control

void Thread::control(Mword pager, Mword exc_handler)
{
  if (pager != No_cap)
    _pager = pager;
  if (exc_handler != No_cap)
    _exc_handler = exc_handler;
}

void Thread::set_alien(bool alien)
{
  Mword const clear = alien ? Mword(Thread_dealien) : Mword(Thread_alien);
  Mword const set = alien ? Mword(Thread_alien) : 0;
  Cpu_lock_guard guard;
  if (home_cpu() == current_cpu() || !post_pending_state(clear, set))
    state_change(~clear, set, false);
  else
    queue_on_home_cpu();
}

Msg_tag Thread::sys_control(Task *caller, Msg_tag tag, Zv::Utcb *utcb)
{
  if (tag.words() < 6)
    return error(ZV_EINVAL);

  Mword const flags = utcb->values[0];
  Mword const old_pager = _pager, old_handler = _exc_handler;
  Mword const pager = (flags & Ctl_set_pager) ? utcb->values[1] >> ZV_CAP_SHIFT : Mword(No_cap);
  Mword const handler = (flags & Ctl_set_exc_handler) ? utcb->values[2] >> ZV_CAP_SHIFT
                                                      : Mword(No_cap);

  if (flags & Ctl_bind)
    {
      Zv_fpage fp;
      switch (first_obj_item(tag, utcb, &fp))
        {
        case Item_missing: return error(ZV_EINVAL);
        case Item_not_obj: return item_error(utcb);
        case Item_ok: break;
        }
      Obj_space::Cap const c = caller->obj_space()->lookup(fp.address() >> ZV_CAP_SHIFT);
      Task *task = kobject_cast<Task>(c.obj);
      if (!task)
        return error(ZV_EINVAL);
      if (!(c.rights & ZV_CAP_FPAGE_S))
        return error(ZV_EPERM);
      if (!(task->caps() & Task::Caps_threads))
        return error(ZV_EINVAL);
      Address const u = utcb->values[5];
      Ku_mem_region const *r = task->find_ku_mem(u, sizeof(Zv::Utcb));
      if (!r || !bind(task, u, r->kernel_addr(u)))
        return error(ZV_EINVAL);
    }

  control(pager, handler);
  if (flags & Ctl_alien)
    set_alien(utcb->values[4] & Ctl_alien);

  utcb->values[1] = old_pager << ZV_CAP_SHIFT;
  utcb->values[2] = old_handler << ZV_CAP_SHIFT;
  return ok(3);
}

// ------------------------------------------------------- exchange registers

bool Thread::ex_regs(Mword *ip, Mword *sp, Mword flags)
{
  assert(cpu_lock.test());
  Kernel_entry_frame *f = regs();
  Mword const new_ip = *ip, new_sp = *sp;
  *ip = _exc_cont.ip != No_ip ? _exc_cont.ip : f->pc;
  *sp = f->usp;

  // A killed thread's frame leads into its kill entry: it must never
  // return to user mode, so its registers stay as they are.
  if (!can_run_again())
    return false;

  Mword const st = state(false);
  if (flags & Exr_cancel)
    {
      if (st & Thread_dead)
        revive();
      else
        state_add(Thread_cancel | Thread_ready, false);
    }
  else
    {
      if (st & Thread_exc_in_progress)
        return false;
      if (st & Thread_dead)
        revive();
    }

  if ((flags & Exr_trigger_exception) && _exc_cont.ip == No_ip)
    {
      _exc_cont.ip = f->pc;
      _exc_cont.psr = f->psr;
      f->pc = reinterpret_cast<Mword>(&thread_trigger_exception_trampoline);
      f->psr = (f->psr & ~Mword(Psr_mode_mask)) | Psr_kill;
    }

  if (new_ip != No_ip)
    {
      if (_exc_cont.ip != No_ip)
        _exc_cont.ip = new_ip;
      else
        f->pc = new_ip;
    }
  if (new_sp != No_ip)
    f->usp = new_sp;

  bool const ready = state(false) & Thread_ready_mask;
  // A thread woken on its CPU must be found by the scheduler.
  if (ready && home_cpu() == current_cpu() && this != current() && !in_ready_list())
    rq_of(home_cpu()).ready_enqueue(sched());
  return ready;
}

Msg_tag Thread::sys_ex_regs(Msg_tag tag, Zv::Utcb *utcb)
{
  if (tag.words() != 3)
    return error(ZV_EINVAL);

  Ex_regs_args a{utcb->values[1], utcb->values[2], utcb->values[0]};
  Exec_trace::ex_regs(Kobject::dbg_id(), a.ip, a.sp, a.flags);
  Context *c = current();
  if (c == this)
    ex_regs(&a.ip, &a.sp, a.flags);
  else
    c->drq(this, ex_regs_drq, &a, true);

  utcb->values[0] = 0;
  utcb->values[1] = a.ip;
  utcb->values[2] = a.sp;
  return ok(3);
}

// ------------------------------------------------------------ switch, stats

Msg_tag Thread::sys_switch(Zv::Utcb *utcb)
{
  Context *c = current();
  unsigned const cpu = current_cpu();
  if (c == this || home_cpu() != cpu)
    return ok(0);

  Unsigned64 left = 0;
  if (!(state() & Thread_ready_mask))
    {
      Kip const *k = Kip::k();
      Unsigned64 const end = timeslice_timeout.cpu(cpu)->expiry();
      Unsigned64 const now = k ? k->clock_us() : 0;
      left = end > now ? end - now : 0;
      c->schedule();
    }
  else if (c->switch_exec(this, Not_helping) == Switch_resched
           && !rq_of(current_cpu()).schedule_in_progress)
    c->schedule();

  utcb->values[0] = Mword(left);
  utcb->values[1] = Mword(left >> 32);
  return ok(2);
}

Msg_tag Thread::sys_stats(Zv::Utcb *utcb)
{
  Unsigned64 t;
  if (home_cpu() == current_cpu())
    t = consumed_time();
  else
    current()->drq(this, stats_drq, &t, true);
  utcb->values[0] = Mword(t);
  utcb->values[1] = Mword(t >> 32);
  return ok(2);
}

// ------------------------------------------------------ deletion IRQ, senders

Msg_tag Thread::sys_register_del_irq(Task *caller, Msg_tag tag, Zv::Utcb *utcb)
{
  Zv_fpage fp;
  switch (first_obj_item(tag, utcb, &fp))
    {
    case Item_missing: return error(ZV_EINVAL);
    case Item_not_obj: return item_error(utcb);
    case Item_ok: break;
    }
  Obj_space::Cap const c = caller->obj_space()->lookup(fp.address() >> ZV_CAP_SHIFT);
  Irq_line *irq = c.obj ? irq_object_line(c.obj) : nullptr;
  if (!irq)
    return error(ZV_EINVAL);
  if (!(c.rights & ZV_CAP_FPAGE_W))
    return error(ZV_EPERM);
  if (!register_delete_irq(irq))
    return error(ZV_EBUSY);
  return ok(0);
}

Msg_tag Thread::sys_modify_senders(Msg_tag tag, Zv::Utcb *utcb)
{
  if (tag.words() <= 4)
    return ok(0);
  long const r = modify_senders(&utcb->values[1], (tag.words() - 1) / 4);
  return r < 0 ? error(-r) : ok(0);
}

// --------------------------------------------------------- user register

Msg_tag Thread::sys_set_tpidruro(Msg_tag tag, Zv::Utcb *utcb)
{
  if (tag.words() < 2)
    return error(ZV_EINVAL);
  Mword const v = utcb->values[1];
  set_user_tp(tpidrurw(), v);
  if (state() & Thread_vcpu_enabled)
    vcpu()->kernel_tpidruro = v;
  if (this == current())
    write_tpidruro(v);
  return ok(0);
}
