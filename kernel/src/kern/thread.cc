#include "thread.h"

#include <stdio.h>
#include <string.h>

#include <zv/kip.h>
#include <zv/utcb.h>

#include "context_space.h"
#include "cpu_call.h"
#include "cpu_lock.h"
#include "exec_trace.h"
#include "fpu.h"
#include "ipi.h"
#include "irq_chip.h"
#include "irq_line.h"
#include "jdb_hook.h"
#include "kassert.h"
#include "kip.h"
#include "kmem_alloc.h"
#include "mem_space.h"
#include "pmem_window.h"
#include "ram_quota.h"
#include "rcu.h"
#include "ready_queue.h"

static_assert(sizeof(Thread) + 2048 + sizeof(Kernel_entry_frame) <= Config::Thread_block_size,
              "a thread keeps at least 2 KB of kernel stack");

constinit Mem_space *Thread::_kernel_space = nullptr;
DEFINE_PER_CPU constinit Per_cpu<Address> Thread::_dbg_stack;
DEFINE_PER_CPU constinit Per_cpu<Mword> Thread::_dbg_depth;

namespace {

Ready_queue &rq_of(unsigned cpu) { return Sched_context::rq.cpu(cpu); }

// The chip of deletion IRQs: its pins are threads. Detaching an IRQ
// clears the thread's pointer only while it still names that IRQ.
class Thread_delete_chip : public Soft_irq_chip
{
public:
  constexpr Thread_delete_chip() = default;

  void detach_irq(Irq_line *line) override;
  char const *chip_name() const override { return "Thread delete"; }
};

constinit Thread_delete_chip delete_chip;

}

// ------------------------------------------------------------ construction

Thread::Thread(Ram_quota *q, Kernel_kind)
: _quota(q)
{
  set_kernel_sp(reinterpret_cast<Mword>(init_stack()));
  __atomic_add_fetch(&_ref_cnt, 1, __ATOMIC_RELAXED);
  __atomic_store_n(&_space, reinterpret_cast<Mword>(_kernel_space), __ATOMIC_RELAXED);
}

Thread::Thread(Ram_quota *q)
: Thread(q, Kernel_kind{})
{
  assert(state(false) == 0);

  // The first switch-in pops this word and continues there.
  Mword *sp = init_stack() - 1;
  *sp = reinterpret_cast<Mword>(&Thread::user_start);
  set_kernel_sp(reinterpret_cast<Mword>(sp));

  Kernel_entry_frame *f = regs();
  memset(f->r, 0, sizeof(*f) - __builtin_offsetof(Kernel_entry_frame, r));
  f->psr = Psr_user_start;

  state_add(Thread_dead, false);
}

Thread::~Thread()
{
  set_kernel_sp(0);
  regs()->error = 0;
  if (_fpu_state)
    {
      Fpu::free_state(_fpu_state);
      _fpu_state = nullptr;
    }
  assert(!in_ready_list());
}

void *Thread::alloc_block(Ram_quota *q)
{
  if (!q->alloc(Config::Thread_block_size))
    return nullptr;
  void *b = Kmem_alloc::allocator()->alloc(Config::Thread_block_size);
  if (!b)
    {
      q->free(Config::Thread_block_size);
      return nullptr;
    }
  memset(b, 0, sizeof(Thread));
  return b;
}

void Thread::free_thread_block(void *block, Ram_quota *q)
{
  Kmem_alloc::allocator()->free(Config::Thread_block_size, block);
  if (q)
    q->free(Config::Thread_block_size);
}

void Thread::destroy(Thread *t)
{
  Ram_quota *q = t->_quota;
  void *b = reinterpret_cast<void *>(t->block());
  Mword const id = t->Kobject::dbg_id();
  t->~Thread();
  Exec_trace::kobject_delete(t, id, &Thread::Type, 0);
  free_thread_block(b, q);
}

void Thread::check_stack_canary(Thread const *t)
{ assert(t->stack_canary_intact() && "kernel stack overflow"); }

// The memory-space half of every context switch, on next's stack: the
// place where the outgoing thread's stack is checked, too.
namespace {

// Inline into the context switch, where every switch between tasks passes.
[[gnu::always_inline]] inline void make_space_current(Context const *c)
{
  Mem_space *s = Thread::space_of(c);
  unsigned const cpu = c->cpu();
  if (s && s != Mem_space::current_mem_space(cpu))
    s->make_current(cpu);
}

}

void Thread::activate_space() { make_space_current(this); }

void switch_address_space(Context *next, Context *prev)
{
  assert(next == current());
  Thread::check_stack(prev);
  make_space_current(next);
}

// ------------------------------------------------------------------ space

void Thread::lock_space()
{
  assert(cpu_lock.test());
  while (__atomic_fetch_or(&_space, Mword(Space_lock), __ATOMIC_ACQUIRE) & Space_lock)
    while (__atomic_load_n(&_space, __ATOMIC_RELAXED) & Space_lock)
      Proc::wfe();
}

void Thread::unlock_space()
{
  __atomic_fetch_and(&_space, ~Mword(Space_lock), __ATOMIC_RELEASE);
  Proc::dsb();
  Proc::sev();
}

bool Thread::bind(Mem_space *s, Address utcb_user, Address utcb_kernel)
{
  Cpu_lock_guard guard;
  lock_space();
  Mem_space *old = space();
  // Once killed, a thread stays off every task; it binds only once.
  if (is_killed() || (old && old != _kernel_space))
    {
      unlock_space();
      return false;
    }
  set_space_locked(s);
  s->inc_ref();
  _utcb_user = utcb_user;
  _utcb_kernel = utcb_kernel;
  set_user_tp(utcb_user, utcb_user);
  unlock_space();
  return true;
}

bool Thread::bind_space(Mem_space *s)
{
  Cpu_lock_guard guard;
  lock_space();
  Mem_space *old = space();
  assert(!old || old == _kernel_space);
  if (is_killed())
    {
      unlock_space();
      return false;
    }
  set_space_locked(s);
  s->inc_ref();
  unlock_space();
  return true;
}

void Thread::drop_space_ref(Mem_space *s)
{
  if (s->dec_ref() == 0)
    delete s;
}

void Thread::release_space()
{
  bool const cur = this == current();
  bool const dead = state(false) & Thread_dead;
  assert((cur && !dead) || (!cur && dead));

  Mem_space *old;
  {
    Cpu_lock_guard guard;
    lock_space();
    old = space();
    if (old == _kernel_space || !old)
      {
        unlock_space();
        return;
      }
    set_space_locked(_kernel_space);
    unsigned const c = current_cpu();
    if (cur && _kernel_space && Mem_space::current_mem_space(c) == old)
      _kernel_space->make_current(c);
    unlock_space();
  }
  drop_space_ref(old);
}

Mem_space *Thread::space_of(Context const *c)
{
  Thread const *t = static_cast<Thread const *>(c);
  Mword const v = __atomic_load_n(&t->_vcpu_user_space, __ATOMIC_RELAXED);
  if (v & Vcpu_user_active)
    return reinterpret_cast<Mem_space *>(v & ~Mword(3));
  return t->space();
}

void Thread::set_vcpu_user_space(Mem_space *s, bool active)
{
  Mword const old = __atomic_exchange_n(&_vcpu_user_space,
                                        reinterpret_cast<Mword>(s) | (active ? Mword(Vcpu_user_active) : 0),
                                        __ATOMIC_ACQ_REL);
  if (Mem_space *o = reinterpret_cast<Mem_space *>(old & ~Mword(3)))
    drop_space_ref(o);
}

void Thread::drop_vcpu_user_space()
{
  Mword const old = __atomic_exchange_n(&_vcpu_user_space, Mword(0), __ATOMIC_ACQ_REL);
  if (Mem_space *o = reinterpret_cast<Mem_space *>(old & ~Mword(3)))
    drop_space_ref(o);
}

// ------------------------------------------------------------- references

bool Thread::put_and_reap()
{
  if (!dec_ref())
    return false;
  __atomic_store_n(&_ref_cnt, 1, __ATOMIC_RELAXED);
  return true;
}

// ---------------------------------------------------------- kill, deletion

bool Thread::revive()
{
  if (is_killed())
    return false;
  state_change(~Mword(Thread_dead), Thread_ready);
  return true;
}

// On the home CPU: the thread's next way out of the kernel leads into
// kill_entry, in HYP mode with interrupts masked.
void Thread::kill_step()
{
  if (state() & (Thread_dead | Thread_suspended))
    return;
  inc_ref();
  state_add(Thread_ready | Thread_cancel | Thread_suspended);
  Kernel_entry_frame *f = regs();
  f->pc = reinterpret_cast<Mword>(&thread_kill_trampoline);
  f->psr = (_exc_cont.psr & ~Mword(Psr_mode_mask)) | Psr_kill;
}

Mword Thread::kill_drq_handler(Drq *, Context *target, void *)
{
  static_cast<Thread *>(target)->kill_step();
  return 0;
}

// A thread homed on no running CPU (made ready before the scheduler gave
// it one, or moved there while its kill was under way) comes to cpu:
// parked there it would never reach its kill entry.
void Thread::adopt_if_parked(unsigned cpu)
{
  unsigned const h = home_cpu();
  if (h == cpu || cpu_online(h))
    return;
  Queue *q = pending_ready_queue(h);
  q->lock();
  bool const adopted = home_cpu() == h;
  if (adopted)
    {
      rq_of(h).dequeue(sched());
      _remote_lock.lock();
      set_home_cpu(cpu);
      _remote_lock.unlock();
    }
  q->unlock();
  // A sender that found the thread homed nowhere and then moved (its
  // request in the queue, left for the new home): this CPU is that home.
  if (adopted && drq_pending())
    handle_drq_queue();
}

bool Thread::kill()
{
  Cpu_lock_guard guard;
  // Killed before (by itself, a fault without pager, or its deletion):
  // that kill is under way. A second one would take the thread, homed
  // on no CPU at the end of its cleanup, over to this CPU in the middle
  // of it.
  if (__atomic_exchange_n(&_killed, Mword(1), __ATOMIC_ACQ_REL))
    return true;

  unsigned const cpu = current_cpu();
  adopt_if_parked(cpu);
  if (home_cpu() == cpu)
    kill_step();
  else
    {
      Context *c = current();
      Exec_trace::drq(c->own_drq(), this, Exec_trace::Drq_send);
      c->drq(this, kill_drq_handler, nullptr, true);
      Exec_trace::drq(c->own_drq(), this, Exec_trace::Drq_done);
      // A move that had begun before the kill may have parked it since.
      adopt_if_parked(cpu);
      if (home_cpu() != cpu)
        return true;
    }
  // Outside the ready queue it would never reach its kill entry.
  if ((state() & Thread_ready_mask) && !in_ready_list())
    rq_of(cpu).ready_enqueue(sched());
  return true;
}

void Thread::kill_entry()
{
  Thread *t = current_thread();
  if (t->state() & Thread_dead)
    {
      printf("\n\e[31mKERNEL\e[m: Warning: dead thread scheduled: %lx\n",
             static_cast<unsigned long>(reinterpret_cast<Address>(t)));
      enter_debugger("DEAD SCHED");
    }
  t->kill_cleanup();
}

void Thread::detach_delete_irq()
{
  Irq_line *irq = delete_irq();
  if (!irq)
    return;
  Proc::Status s = irq->lock().lock_save();
  if (irq->chip() == &delete_chip && irq->pin() == reinterpret_cast<Mword>(this))
    delete_chip.detach_irq(irq);
  irq->lock().unlock_restore(s);
  // Detached elsewhere meanwhile: the pointer may still name it.
  drop_delete_irq(irq);
}

void Thread::kill_cleanup()
{
  assert(cpu_lock.test());
  assert(this == current());
  unsigned const cpu = current_cpu();
  Ready_queue &rq = rq_of(cpu);

  if (Timeout *t = timeout())
    t->reset();

  if (sched() != own_sched())
    set_sched(own_sched(), &rq);
  if (!rq.current_sched() || rq.current_sched()->context() == this)
    rq.set_current_sched(kernel_context(cpu)->sched());

  // Senders waiting for this thread get an abort. The thread itself
  // left any sender queue on its way out of the IPC it was in.
  abort_ipc();

  if (_utcb_kernel)
    reinterpret_cast<Zv::Utcb *>(_utcb_kernel)->free_marker = 0;

  Fpu::fpu.cpu(cpu).release(this, false);

  // A vCPU leaves its user task first.
  if (state() & Thread_vcpu_enabled)
    vcpu_enter_kernel_mode(vcpu());
  release_space();
  drop_vcpu_user_space();

  leave_ext_vcpu_mode();
  state_change(~Mword(Thread_suspended), Thread_dead);
  rq.dequeue(sched());

  detach_delete_irq();

  // One grace period: no CPU holds a pointer to the thread afterwards.
  wait_for_grace_period();

  state_del(Thread_ready_mask);
  rq.dequeue(sched());
  Queue *q = pending_ready_queue(cpu);
  q->lock();
  _remote_lock.lock();
  state_change(~_pending_clear, _pending_set, false);
  _pending_set = _pending_clear = 0;
  set_home_cpu(Cpu_number::nil());
  _remote_lock.unlock();
  q->dequeue(pending_ready_link());
  q->unlock();
  // Whatever was posted, a dead thread does not become ready again.
  state_del(Thread_ready_mask, false);

  // Homed on no CPU now: senders run requests under that lock as well.
  Queue *parked = pending_ready_queue(Cpu_number::nil());
  parked->lock();
  run_parked_drqs(parked);
  kernel_context_drq(delete_dead, this);
  enter_debugger("Im dead");
  for (;;)
    ;
}

bool Thread::release_ref()
{
  if (!dec_ref())
    return false;
  // A thread that never ran, or ran its kill: DRQs may still have made it
  // runnable on its CPU (to work them off) since, so that it sits in that
  // CPU's ready queue, or left requests queued. Only that CPU can take it
  // out. The record is the thread's own: nothing else sends with it now.
  Cpu_lock_guard guard;
  unsigned const h = home_cpu();
  if (h == current_cpu() || !cpu_online(h))
    free_dead(nullptr, nullptr, this);
  else
    {
      own_drq()->set(free_dead, this);
      kernel_context(h)->enqueue_drq(own_drq());
    }
  return false;
}

Mword Thread::free_dead(Drq *, Context *, void *arg)
{
  Thread *t = static_cast<Thread *>(arg);
  assert(cpu_lock.test());
  assert(t != current());
  unsigned const h = t->home_cpu();
  Queue *q = pending_ready_queue(h);
  if (cpu_online(h))
    {
      if (t->drq_pending())
        t->handle_drq_queue();
    }
  else
    {
      // Homed on no running CPU: its requests and its place in that
      // home's ready queue are for that home's lock.
      q->lock();
      t->run_parked_drqs(q);
    }
  q->lock();
  rq_of(h).dequeue(t->sched());
  q->dequeue(t->pending_ready_link());
  q->unlock();
  destroy(t);
  return Drq::No_answer;
}

Mword Thread::delete_dead(Drq *, Context *, void *arg)
{
  Thread *to_delete = static_cast<Thread *>(arg);
  assert(!to_delete->in_ready_list());
  if (to_delete->dec_ref())
    destroy(to_delete);
  return Drq::Need_resched | Drq::No_answer;
}

// ------------------------------------------------------------ deletion IRQ

void Thread_delete_chip::detach_irq(Irq_line *line)
{
  reinterpret_cast<Thread *>(line->pin())->drop_delete_irq(line);
  Soft_irq_chip::detach_irq(line);
}

bool Thread::drop_delete_irq(Irq_line *irq)
{
  Irq_line *expected = irq;
  return __atomic_compare_exchange_n(&_del_irq, &expected, nullptr, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_RELAXED);
}

bool Thread::register_delete_irq(Irq_line *irq)
{
  if (delete_irq())
    return false;

  Mword const pin = reinterpret_cast<Mword>(this);
  Proc::Status s = irq->lock().lock_save();
  irq->chip()->detach_irq(irq);
  irq->set_chip(&delete_chip, pin);
  irq->select_hit_handler(delete_chip.is_edge_triggered(pin));
  Irq_line *expected = nullptr;
  bool const won = __atomic_compare_exchange_n(&_del_irq, &expected, irq, false,
                                               __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
  if (!won)
    delete_chip.detach_irq(irq);
  irq->lock().unlock_restore(s);
  return won;
}

// -------------------------------------------------------------- migration

Mword Thread::post_migration(Migration_request const *rq)
{
  assert(cpu_lock.test());
  Exec_trace::migration(state(false), regs()->pc, home_cpu(), rq->cpu);

  _mig_lock.lock();
  Mword const ticket = ++_mig_posted;
  if (pending_migration())
    mark_migration_done(_mig_ticket);            // superseded
  _mig.cpu = rq->cpu;
  _mig_params = *rq->sp;
  _mig.sp = &_mig_params;
  _mig_ticket = ticket;
  exchange_migration(&_mig);
  _mig_lock.unlock();

  for (;;)
    {
      unsigned const cpu = current_cpu();
      unsigned const h = home_cpu();
      if (h == cpu)
        {
          // The current thread may have moved on meanwhile.
          if (run_migration() && !rq_of(current_cpu()).schedule_in_progress)
            current()->schedule();
          return ticket;
        }

      Queue *q = pending_ready_queue(h);
      q->lock();
      if (home_cpu() != h)
        {
          q->unlock();
          continue;
        }
      if (cpu_online(h))
        {
          bool const was_empty = q->empty();
          if (!in_pending_ready())
            q->enqueue(pending_ready_link());
          q->unlock();
          if (was_empty)
            Ipi::send_request(h, cpu);
          return ticket;
        }
      q->unlock();

      // Nobody would look there: the move is carried out here.
      if (handle_migration() && !rq_of(cpu).schedule_in_progress)
        current()->schedule();
      return ticket;
    }
}

void Thread::mark_migration_done(Mword ticket)
{
  Mword old = __atomic_load_n(&_mig_done, __ATOMIC_RELAXED);
  while (Smword(ticket - old) > 0
         && !__atomic_compare_exchange_n(&_mig_done, &old, ticket, true, __ATOMIC_RELEASE,
                                         __ATOMIC_RELAXED))
    ;
}

bool Thread::take_migration_copy(Migration *m)
{
  assert(cpu_lock.test());
  if (!pending_migration())
    return false;
  _mig_lock.lock();
  Migration_request *r = take_migration();
  assert(!(reinterpret_cast<Mword>(r) & 0x3));
  if (r)
    *m = Migration{this, _mig.cpu, _mig_params, _mig_ticket};
  _mig_lock.unlock();
  return r;
}

bool Thread::handle_migration()
{ return run_migration(); }

bool Thread::run_migration()
{
  Migration m;
  if (!take_migration_copy(&m))
    return false;
  return carry_out_migration(&m);
}

bool Thread::carry_out_migration(Migration *m)
{
  // A killed thread stays where its kill runs: moved away in the middle
  // of its cleanup, it would never finish it.
  if (is_killed())
    {
      mark_migration_done(m->ticket);
      return false;
    }
  unsigned const h = home_cpu();
  if (m->cpu == h)
    {
      if (cpu_online(h))
        {
          apply_sched_params(&m->params);
          mark_migration_done(m->ticket);
          return true;
        }
      // Homed on no running CPU: its ready queue is shared by every CPU
      // that takes a parked thread in or out, under its home's lock.
      Queue *q = pending_ready_queue(h);
      q->lock();
      if (home_cpu() == h && !is_killed())
        apply_sched_params(&m->params);
      mark_migration_done(m->ticket);
      q->unlock();
      return false;
    }

  // The registers stay behind on this CPU: save them first.
  if (h == current_cpu())
    Fpu::fpu.cpu(h).release(this, true);

  if (this != current())
    {
      Left const l = leave_cpu(m);
      if (l == Left::Stayed)
        return false;
      return join_cpu(m->cpu) || l == Left::Off_current;
    }
  // A thread cannot move itself off the CPU it runs on; m stays on this
  // stack until the kernel context has moved the thread.
  return kernel_context_drq(migration_drq, m);
}

Mword Thread::migration_drq(Drq *, Context *, void *arg)
{
  Migration *m = static_cast<Migration *>(arg);
  Thread *t = m->thread;
  if (t->leave_cpu(m) != Left::Stayed)
    t->join_cpu(m->cpu);
  // The CPU lost the thread that ran on it.
  return Drq::Need_resched | Drq::No_answer;
}

void Thread::apply_sched_params(Sched_params const *p)
{
  Sched_context *s = own_sched();
  Ready_queue &rq = rq_of(home_cpu());
  bool const was_current = rq.current_sched() == s;
  rq.dequeue(s);
  s->set(p);
  s->replenish();
  if (was_current)
    {
      // A fresh slice: the old one's remainder must not be kept.
      rq.clear_current_sched();
      rq.set_current_sched(s);
    }
  if ((state() & Thread_ready_mask) && sched() == s)
    rq.ready_enqueue(s);
}

Thread::Left Thread::leave_cpu(Migration const *m)
{
  assert(this != current());
  unsigned const h = home_cpu();
  Queue *q = pending_ready_queue(h);
  q->lock();
  // Homed on no running CPU, the thread may have been taken over by a
  // kill since the move began: it stays with the kill, whose CPU's ready
  // queue it is in now. Only a kill takes a thread over.
  if (home_cpu() != h || is_killed() || (h != current_cpu() && cpu_online(h)))
    {
      q->unlock();
      mark_migration_done(m->ticket);
      return Left::Stayed;
    }

  Ready_queue &rq = rq_of(h);
  if (Timeout *t = timeout())
    t->reset();
  Sched_context *s = sched();
  bool const was_current = rq.current_sched() == s;
  rq.dequeue(s);
  q->dequeue(pending_ready_link());

  if (was_current)
    rq.clear_current_sched();
  set_sched_context(own_sched());
  own_sched()->set(&m->params);
  own_sched()->replenish();
  state_add(Thread_migrate, false);

  _remote_lock.lock();
  state_change(~_pending_clear, _pending_set, false);
  _pending_set = _pending_clear = 0;
  set_home_cpu(m->cpu);
  mark_migration_done(m->ticket);
  _remote_lock.unlock();
  q->unlock();
  return was_current ? Left::Off_current : Left::Off;
}

bool Thread::join_cpu(unsigned target)
{
  unsigned const cpu = current_cpu();
  Queue *q = pending_ready_queue(target);
  q->lock();

  if (home_cpu() == target && !cpu_online(target))
    {
      // Parked where no CPU runs its requests: they run here.
      return run_parked_drqs(q);
    }
  if (home_cpu() != target || in_pending_ready())
    {
      q->unlock();
      return false;
    }

  if (target != cpu)
    {
      bool const was_empty = q->empty();
      q->enqueue(pending_ready_link());
      q->unlock();
      if (was_empty)
        Ipi::send_request(target, cpu);
      return false;
    }

  q->unlock();
  handle_drq_queue();
  if (!(state() & Thread_ready_mask))
    return false;
  Ready_queue &rq = rq_of(cpu);
  Context *cur = current();
  Sched_context const *own = cur->on_home_cpu() ? cur->sched() : nullptr;
  bool const preempt = rq.deblock_preempts(sched(), own);
  rq.ready_enqueue(sched());
  return preempt;
}

void Thread::rearm_timeout()
{
  Timeout *t = timeout();
  if (!t || !cpu_online(home_cpu()))
    return;
  Cpu_lock_guard guard;
  unsigned const cpu = home_cpu();
  assert(cpu == current_cpu());
  assert(! t->is_set());
  t->rearm(cpu);
}

// ------------------------------------------------------------------- IPIs

void Thread::handle_remote_rq_ipi(Irq_line *, Mword)
{
  assert(cpu_lock.test());
  Context *c = current();
  unsigned cpu = c->cpu();
  Ipi::count_received(cpu);

  Context *migrate = nullptr;
  bool resched = Context::handle_pending_ready(pending_ready_queue(cpu), &migrate);
  resched |= Rcu::do_pending_work(cpu);
  if (migrate)
    {
      // Moving the current thread: it continues on its new CPU.
      resched |= static_cast<Thread *>(migrate)->run_migration();
      cpu = c->cpu();
    }
  if (c->home_cpu() == cpu && c->drq_pending())
    resched |= c->handle_drq_queue();

  if (!resched)
    return;
  Ready_queue &rq = rq_of(cpu);
  if (!rq.schedule_in_progress)
    c->schedule();
  else if (c->state() & Thread_ready_mask)
    rq.ready_enqueue(c->sched());
}

void Thread::handle_glbl_remote_rq_ipi(Irq_line *, Mword)
{
  Context *c = current();
  unsigned const cpu = c->cpu();
  Ipi::count_received(cpu);
  if (Cpu_call_queue::queues.cpu(cpu).execute(cpu) && !rq_of(cpu).schedule_in_progress)
    c->schedule();
}

// -------------------------------------------------------------- first run

Kernel_entry_frame *Thread::prepare_user_start()
{
  assert(cpu_lock.test());
  if (on_home_cpu() && handle_drq_queue() && !rq_of(cpu()).schedule_in_progress)
    schedule();
  assert(current()->state() & Thread_ready);

  Kernel_entry_frame *f = regs();
  memset(f->r, 0, sizeof(f->r));
  Mem_space *s = space();
  Address const kip = reinterpret_cast<Address>(Kip::k());
  if (s && s->is_identity_space())
    f->r[0] = Pmem_window::virt_to_phys(kip);
  f->r[1] = *reinterpret_cast<Mword const *>(kip + Zv::Kip::Thread_r1_word);
  if (_exc_cont.ip != No_ip)
    _exc_cont.psr |= Proc::Psr_if;
  else
    f->psr |= Proc::Psr_if;

  // Started without ever being bound: the kernel task is no user space
  // (its table is the kernel's own) and there is no UTCB to carry a fault
  // message. The thread dies instead of entering user mode.
  if (!s || s == _kernel_space)
    {
      printf("\n\e[31mKERNEL\e[m: Warning: CPU%u: thread %lx started without a task\n",
             current_cpu(), static_cast<unsigned long>(reinterpret_cast<Address>(this)));
      kill();
      // Killed from another CPU already, that kill's request still on
      // its way here: its kill step is taken here and now (taken once).
      kill_step();
    }
  return f;
}

// ------------------------------------------------- per-CPU debugger stacks

void Thread::init_debugger_stack(unsigned cpu)
{
  _dbg_depth.cpu(cpu) = 0;
  // No debugger runs on no CPU.
  if (cpu >= Cpu_number::Max_cpus)
    {
      _dbg_stack.cpu(cpu) = 0;
      return;
    }
  void *b = Kmem_alloc::allocator()->alloc(Config::Thread_block_size);
  _dbg_stack.cpu(cpu) = b ? reinterpret_cast<Address>(b) + Config::Thread_block_size : 0;
}

void Thread::register_per_cpu()
{
  init_debugger_stack(Cpu_number::boot_cpu());
  Per_cpu_data::register_ctor(&Per_cpu_data::_num_ctors,
                              [](void *, unsigned cpu) { init_debugger_stack(cpu); },
                              &_dbg_stack.cpu(0));
}
