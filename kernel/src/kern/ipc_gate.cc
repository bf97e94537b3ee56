/*
 * Carries IPC from clients to the thread bound to a gate, and answers the protocol that binds that
 * thread and reads the label. An invocation loads thread and label, ors two rights bits into the
 * label and enters the caller's IPC path. With no thread bound, the sender first sleeps in
 * block_sender until a binding, the gate's end, a timeout or a cancel. One spin lock covers the
 * queue, the count of blocked senders and the end flags, so deletion and sleeping senders agree on
 * who frees the memory.
 */
#include "ipc_gate.h"

#include <zv/cap_selector.h>
#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/ipc_error.h>
#include <zv/ipc_timeout.h>

#include "cpu_lock.h"
#include "exec_trace.h"
#include "factory.h"
#include "irq_line.h"
#include "kassert.h"
#include "kip.h"
#include "kobject_helper.h"
#include "kmem_slab.h"
#include "obj_space.h"
#include "proc.h"
#include "ram_quota.h"
#include "reap_list.h"
#include "task.h"
#include "thread.h"
#include "wait_timeout.h"

using Zv::Ipc_error;
using Zv::Msg_tag;

namespace {

enum : unsigned { Reg_tag = 0, Reg_timeouts = 3 };
enum : Mword { Rights_s = 2 };

constinit Static_kmem_slab gate_cache;

// Errors travel negated in the tag's label: ZV_EINVAL, 22, becomes label -22 with no words or
// items.
Msg_tag error(long code) { return Msg_tag(-code, 0, 0, 0); }

// The caller's capability that an object flexpage names.
Obj_space::Cap cap_of(Mem_space *s, Zv_fpage fp)
{
  // The empty capability makes the callers' cast to Thread fail, so they report ZV_EINVAL.
  if (!s || s == Thread::kernel_space())
    return Obj_space::Cap{nullptr, 0};
  return Task::of(s)->obj_space()->lookup(fp.address() >> ZV_FPAGE_ADDR_SHIFT);
}

// Runs at start-up and again on each create, so initialising the cache twice must do no harm.
void init_cache()
{ gate_cache.init(sizeof(Ipc_gate), alignof(Ipc_gate) < 4 ? 4 : alignof(Ipc_gate), "fixed size"); }

}

// Address look-ups find the gate by any of its fields.
constinit Kobject_type const Ipc_gate::Type{"Gate", Dyn_type_record::kobject_at_start, 1,
                                            sizeof(Ipc_gate)};

// ------------------------------------------------------------------ faces

Dyn_type_result Ipc_gate_plain::dyn_type() const { return {&Ipc_gate::Type, _gate}; }

bool Ipc_gate_plain::is_local_to(Mem_space const *s) const { return _gate->is_local_to(s); }
Mword Ipc_gate_plain::id_word() const { return _gate->id_word(); }
Dbg_registry_entry *Ipc_gate_plain::registry_entry() { return _gate->registry_entry(); }

void Ipc_gate_plain::begin_delete(Reap_list *reap) { _gate->begin_delete(reap); }
Cap_list *Ipc_gate_plain::mapping_anchor() { return _gate->mapping_anchor(); }

Ipc_gate *Ipc_gate::from(Kobject_interface *o)
{
  if (Ipc_gate *g = kobject_cast<Ipc_gate>(o))
    return g;
  // Both types carry the name "Gate", so the address of the type object decides. The static_cast
  // checks nothing and relies on this comparison.
  if (o && o->kobject_type() == &Ipc_gate_plain::Type)
    return static_cast<Ipc_gate_plain *>(o)->gate();
  return nullptr;
}

// ------------------------------------------------------- creation, deletion

void Ipc_gate::init()
{
  init_cache();
  Factory::Create_fn *const fn = &Ipc_gate::create;
  Factory::register_protocol_factory(Protocol, fn);
  Factory::register_protocol_factory(Kobject_protocol, fn);
}

Ipc_gate::Ipc_gate(Ram_quota *q, Thread *t, Mword label)
: _thread(t), _label(label), _quota(q), _plain(this)
{
  if (t)
    t->inc_ref();
}

Ipc_gate::~Ipc_gate()
{ wake_waiters(); }

void Ipc_gate::operator delete(Ipc_gate *g, std::destroying_delete_t)
{
  // The quota pointer is read first because the destructor call, which a destroying delete must
  // make itself, ends the object's life.
  Ram_quota *q = g->_quota;
  g->~Ipc_gate();
  gate_cache.free(g);
  q->free(sizeof(Ipc_gate));
}

Ipc_gate *Ipc_gate::create(Ram_quota *q, Thread *t, Mword label)
{
  init_cache();
  if (!q->alloc(sizeof(Ipc_gate)))
    return nullptr;
  void *m = gate_cache.alloc();
  if (!m)
    {
      q->free(sizeof(Ipc_gate));
      return nullptr;
    }
  return new (m) Ipc_gate(q, t, label);
}

Kobject *Ipc_gate::create(Ram_quota *q, Mem_space *caller, Msg_tag tag, Zv::Utcb *utcb, int *err)
{
  Thread *t = nullptr;
  Mword label = 0;
  if (tag.items())
    {
      // The item follows the plain words: with 3 words it occupies MR3 and MR4. With 62 its second
      // half would be MR63, which is refused.
      unsigned const w = tag.words();
      // A declared item that does not fit is no request for an unbound gate.
      if (w + 1 >= Zv::Utcb::Max_words)
        {
          *err = ZV_EINVAL;
          return nullptr;
        }
      Zv_fpage const fp(utcb->values[w + 1]);
      if (!utcb->values[w] || fp.type() != Zv_fpage::Obj)
        {
          *err = ZV_EINVAL;
          return nullptr;
        }
      Obj_space::Cap const c = cap_of(caller, fp);
      t = kobject_cast<Thread>(c.obj);
      if (!t)
        {
          *err = ZV_EINVAL;
          return nullptr;
        }
      if (!(c.rights & Rights_s))
        {
          *err = ZV_EPERM;
          return nullptr;
        }
      // MR2 is part of the message from three words on. The capability is checked first, so its
      // errors win over a missing label.
      if (w < 3)
        {
          *err = ZV_EMSGTOOSHORT;
          return nullptr;
        }
      label = utcb->values[2];
    }
  *err = ZV_ENOMEM;
  // ZV_ENOMEM is stored ahead of the attempt and stays there on success, so callers must judge by
  // the returned pointer.
  return create(q, t, label);
}

// Must run before destroy takes the thread out; afterwards thread() is null and the server's
// interrupt could not be found.
void Ipc_gate::begin_delete(Reap_list *reap)
{
  // The server learns of the gate's end.
  if (Thread *t = thread())
    if (Irq_line *irq = t->delete_irq())
      {
        Proc::Status s = Proc::cli_save();
        irq->hit();
        Proc::sti_restore(s);
      }
  Kobject::begin_delete(reap);
}

// A sender takes the lock either before Dead is set, and is then found in the queue by
// wake_waiters, or after it, and does not queue. The thread goes before the wake-up, so woken
// senders read null and fail with Snd_not_existent.
void Ipc_gate::destroy(Reap_list *reap)
{
  Kobject::destroy(reap);
  Proc::Status s = _wait_lock.lock_save();
  _end |= Dead;
  _wait_lock.unlock_restore(s);
  Thread *old = __atomic_exchange_n(&_thread, nullptr, __ATOMIC_ACQ_REL);
  wake_waiters();
  if (old)
    old->put_and_reap(reap);
}

// Returns true if the memory may go at once. Otherwise the last sender leaving block_sender sees
// Orphaned and deletes the gate. Count and flag are handled under one lock, so exactly one side
// frees it.
bool Ipc_gate::release_ref()
{
  Proc::Status s = _wait_lock.lock_save();
  bool const now = !_blocked;
  if (!now)
    _end |= Orphaned;
  _wait_lock.unlock_restore(s);
  return now;
}

bool Ipc_gate::is_local_to(Mem_space const *s) const
{
  Thread const *t = thread();
  return t && t->space() == s;
}

// ------------------------------------------------------------- invocation

// Inline into both faces' invoke: the IPC through a gate.
[[gnu::always_inline]] inline void
Ipc_gate::invoke_gate(Mword flags, Mword rights, Kernel_entry_frame *f, Zv::Utcb *utcb)
{
  Thread *const caller = Thread::current_thread();
  // bind stores the label before it publishes the thread, so a sender that sees a new thread here
  // also reads its label or a later one.
  Thread *t = thread();
  Mword label = _label;
  if (!t)
    {
      // The gate may be gone afterwards: only t and label are used.
      Mword const r = block_sender(caller, Zv::Ipc_timeout_word::send(f->r[Reg_timeouts]).raw(),
                                   utcb, &t, &label);
      if (r || !t)
        {
          utcb->error = r ? r : Mword(Ipc_error::Snd_not_existent);
          f->r[Reg_tag] = Msg_tag::Error;
          return;
        }
    }

  Thread *partner = t;
  bool have_receive = true;
  bool closed = !(flags & ZV_SYSF_OPEN_WAIT);   // the receive waits for t
  // Send alone drops the receive phase. Receive alone clears the partner, so nothing is sent and t
  // is just the thread waited for, unless OPEN_WAIT is set.
  switch (flags & (ZV_SYSF_SEND | ZV_SYSF_RECV))
    {
    case ZV_SYSF_SEND | ZV_SYSF_RECV:
      break;
    case ZV_SYSF_SEND:
      have_receive = false;
      closed = false;
      break;
    case ZV_SYSF_RECV:
      partner = nullptr;
      break;
    default:
      if (flags & (ZV_SYSF_OPEN_WAIT | ZV_SYSF_REPLY))
        {
          utcb->error = Ipc_error::Snd_not_existent;
          f->r[Reg_tag] = Msg_tag::Error;
          return;
        }
      closed = true;                   // a call
      break;
    }

  // Label 0x40 invoked with rights 3 arrives as 0x43. A label with its low two bits set hides the
  // rights: 0x77 looks the same with 1 and 3.
  if (partner && have_receive
      && caller->ipc_fast_send_receive(partner, closed, label | (rights & 3), rights, f))
    return;
  Exec_trace::gate_invoke(dbg_id(), t->Kobject::dbg_id(), label | (rights & 3));
  caller->ipc_send_receive(Msg_tag(f->r[Reg_tag]), label | (rights & 3), partner, have_receive,
                           closed ? static_cast<Sender *>(t) : nullptr, f->r[Reg_timeouts], f,
                           rights);
}

void Ipc_gate_plain::invoke(Mword flags, Mword rights, Kernel_entry_frame *f, Zv::Utcb *utcb)
{ _gate->invoke_gate(flags, rights, f, utcb); }

void Ipc_gate::invoke(Mword flags, Mword rights, Kernel_entry_frame *f, Zv::Utcb *utcb)
{
  Msg_tag const tag(f->r[Reg_tag]);
  // The send bit must be set explicitly: a -10 message without flag bits goes to the bound thread
  // as a call.
  if (tag.label() != Kobject_protocol || !(flags & ZV_SYSF_SEND))
    {
      invoke_gate(flags, rights, f, utcb);
      return;
    }

  Kobject_helper::invoke(this, flags, rights, f, utcb);
}

Msg_tag Ipc_gate::kinvoke(Mword, Mword rights, Kernel_entry_frame *f, Zv::Utcb const *in,
                          Zv::Utcb *out)
{ return handle_kobject_protocol(rights, Msg_tag(f->r[Reg_tag]), in, out); }

// ------------------------------------------------------ kernel-object protocol

Thread *Ipc_gate::thread_from_item(Msg_tag tag, Zv::Utcb const *in, Mword *rights,
                                   Msg_tag *reply)
{
  unsigned const w = tag.words();
  if (!tag.items() || w + 1 >= Zv::Utcb::Max_words || !in->values[w])
    {
      *reply = error(ZV_EINVAL);
      return nullptr;
    }
  Zv_fpage const fp(in->values[w + 1]);
  if (fp.type() != Zv_fpage::Obj)
    {
      // A flexpage of another kind is reported as a failed IPC, through the tag's error bit and
      // the UTCB, not as a negative label.
      Thread::current_thread()->access_utcb()->error = Ipc_error::Snd_overflow;
      *reply = Msg_tag(Msg_tag::Error);
      return nullptr;
    }
  Obj_space::Cap const c = cap_of(Thread::current_thread()->space(), fp);
  Thread *t = kobject_cast<Thread>(c.obj);
  if (!t)
    {
      *reply = error(ZV_EINVAL);
      return nullptr;
    }
  *rights = c.rights;
  return t;
}

Msg_tag Ipc_gate::handle_kobject_protocol(Mword rights, Msg_tag tag, Zv::Utcb const *in,
                                          Zv::Utcb *out)
{
  // Without words, MR0 is not part of the message and must not be taken for an operation.
  if (!tag.words())
    return error(ZV_EINVAL);

  switch (in->values[0])
    {
    case Op_bind:
      {
        if (!(rights & Rights_s))
          return error(ZV_EPERM);
        if (tag.words() < 2)
          return error(ZV_EMSGTOOSHORT);
        Mword trights = 0;
        Msg_tag reply;
        Thread *t = thread_from_item(tag, in, &trights, &reply);
        if (!t)
          return reply;
        // Binding needs S twice, on the gate and on the thread that the item names.
        if (!(trights & Rights_s))
          return error(ZV_EPERM);
        bind(t, in->values[1]);
        return Msg_tag(0, 0, 0, 0);
      }
    case Op_get_info:
      out->values[0] = _label;
      return Msg_tag(0, 1, 0, 0);
    default:
      return Kobject::handle_kobject_protocol(tag, in, out);
    }
}

void Ipc_gate::bind(Thread *t, Mword label)
{
  _label = label;
  // A gate destroyed meanwhile stays unbound: nothing would drop the
  // reference later. destroy marks the gate under this lock before it
  // takes the thread out.
  Thread *old = nullptr;
  Proc::Status s = _wait_lock.lock_save();
  if (!(_end & Dead))
    {
      // The reference exists before the pointer is visible. Rebinding the same thread adds one
      // here and drops one below, so its count ends unchanged.
      t->inc_ref();
      old = __atomic_exchange_n(&_thread, t, __ATOMIC_ACQ_REL);
    }
  _wait_lock.unlock_restore(s);

  // Invocations that loaded the old pointer may still use that thread, so what lands on this list
  // is drained after the grace period, not at once.
  Reap_list reap;
  if (old)
    old->put_and_reap(&reap);

  wake_waiters();
  // Invocations that read the old binding are over afterwards.
  Reap_list::wait_grace_period();
  // Catches senders that read a null thread before the exchange and queued after the first
  // wake-up; without this they would sleep on at a bound gate.
  wake_waiters();
  if (!reap.empty())
    reap.drain();
}

// ---------------------------------------------------------------- waiters

Mword Ipc_gate::block_sender(Thread *t, Mword w, Zv::Utcb *utcb, Thread **bound, Mword *label)
{
  *bound = nullptr;
  Unsigned64 at = 0;
  bool timed = false;
  if (w)
    {
      switch (Zv::Ipc_timeout_word(static_cast<Unsigned16>(w)).expiry(Kip::k()->clock_us(), utcb, &at))
        {
        case Zv::Ipc_timeout_word::At_once:
          return Ipc_error::Snd_timeout;
        case Zv::Ipc_timeout_word::Never:
          break;
        default:
          timed = true;
          break;
        }
    }

  Proc::Status s = _wait_lock.lock_save();
  if (_end & Dead)
    {
      // Found unbound before the deletion, here after it: nobody would
      // wake this waiter.
      _wait_lock.unlock_restore(s);
      return 0;
    }
  t->set_wait_queue(&_waiters);
  _waiters.enqueue(static_cast<Sender *>(t), t->own_sched()->prio());
  // Counts until the last look below, not just while queued, so a woken sender that has not run
  // yet still holds the memory.
  ++_blocked;
  _wait_lock.unlock_restore(s);

  Wait_timeout to;
  t->state_change(~Mword(Thread_ready), Thread_send_wait);
  if (timed)
    to.arm(t, at);
  Sender *const ts = t;
  Mword const ends = Thread_timeout | Thread_cancel;
  for (;;)
    {
      t->schedule();
      // Still queued, neither timed out nor canceled: a late wake-up of
      // an earlier wait, and this one goes on. The lock keeps the wakers
      // (who dequeue first) out while that is decided.
      s = _wait_lock.lock_save();
      bool const late = ts->in_sender_list() && ts->wait_queue() == &_waiters
                        && !(t->drop_late_wakeup(Thread_send_wait, ends) & ends);
      _wait_lock.unlock_restore(s);
      if (!late)
        break;
    }

  // Every IPC state bit goes: a timeout or cancel left behind would end
  // the next receive at once.
  Mword const st = t->state_change(~Mword(Thread::Ipc_state_bits), Thread_ready);
  // The timeout object lies on this stack and must be out of use before the function returns.
  to.disarm(t);

  // The last look at the gate: a destroyed gate is freed by the last
  // woken waiter once its grace period has passed.
  s = _wait_lock.lock_save();
  // Being dequeued decides the outcome: a sender woken by the gate returns 0 even if its timeout
  // ran out as well.
  bool const waiting = ts->in_sender_list() && ts->wait_queue() == &_waiters;
  if (waiting)
    _waiters.dequeue(ts);
  t->set_wait_queue(nullptr);
  *bound = thread();
  *label = _label;
  bool const last = !--_blocked && (_end & Orphaned);
  _wait_lock.unlock_restore(s);
  // The lock is part of the gate, so it is released before the delete; the returns below use
  // locals alone.
  if (last)
    delete this;

  if (!waiting)
    return 0;
  return (st & Thread_timeout) ? Ipc_error::Snd_timeout : Ipc_error::Snd_canceled;
}

void Ipc_gate::wake_waiters()
{
  for (;;)
    {
      Proc::Status s = _wait_lock.lock_save();
      Prio_list_elem *e = _waiters.first();
      if (!e)
        {
          _wait_lock.unlock_restore(s);
          return;
        }
      Sender *w = static_cast<Sender *>(e);
      // Dequeued before it is activated, since block_sender takes its absence from the queue as
      // the wake-up.
      _waiters.dequeue(w);
      _wait_lock.unlock_restore(s);
      static_cast<Thread *>(w)->activate();
    }
}
