/*
 * Creates kernel objects on request and charges them to the factory that was asked. A request runs
 * from invoke to invoke_factory, which checks the message, finds the receive slot and picks a
 * create function from the shared table _create; map_new_object then puts the result into the
 * caller's slot or sends it down its deletion road. On the way out, destroy marks the quota,
 * release_ref drops the factory's own unit, and operator delete returns memory and charge to the
 * parent. Registration and init must come before the first request that needs them.
 */
#include "factory.h"

#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/ipc_error.h>

#include "cpu_lock.h"
#include "entry_frame.h"
#include "exec_trace.h"
#include "kmem_slab.h"
#include "kobject_helper.h"
#include "map_util.h"
#include "panic.h"
#include "task.h"
#include "thread.h"

using Zv::Msg_tag;

namespace {

constinit Static_kmem_slab factory_cache;

// Raw static bytes, so no constructor runs before init_root builds the factory in them.
alignas(Factory) unsigned char root_storage[sizeof(Factory)];
constinit Factory *root_factory = nullptr;

// Ram_quota is the first base of Factory, so the Kobject part is entered as lying
// sizeof(Ram_quota) bytes in; the entry depends on the order of the bases.
constinit Dyn_type_base const factory_bases[] = {{&Kobject::Type, sizeof(Ram_quota)}};

Msg_tag error(long code) { return Msg_tag(-code, 0, 0, 0); }

// The receive slot named by the caller's buffer registers, or false.
bool receive_slot(Zv::Utcb const *u, Mword *slot)
{
  // Bits 10 to 14 of the descriptor give the index of the first buffer register to use: 1 << 10
  // selects buffers[1].
  unsigned const i = (u->buf_desc >> 10) & 0x1f;
  if (i >= Zv::Utcb::Max_buffers)
    return false;
  Mword const br = u->buffers[i];
  if (!br || !(br & ZV_ITEM_MAP))
    return false;
  if (br & 2)                          // ZV_RCV_ITEM_SINGLE_CAP
    {
      *slot = br >> ZV_FPAGE_ADDR_SHIFT;
      return true;
    }
  // This form of the item takes two words, so it cannot start in the last buffer register.
  if (i + 1 >= Zv::Utcb::Max_buffers)
    return false;
  Zv_fpage const fp(u->buffers[i + 1]);
  if (fp.type() != Zv_fpage::Obj)
    return false;
  *slot = fp.raw() >> ZV_FPAGE_ADDR_SHIFT;
  return true;
}

}

constinit Kobject_type const Factory::Type{"Factory", factory_bases, 1, sizeof(Factory)};

// Thread, IPC gate, IRQ sender, semaphore and VM register at start-up.
constinit Factory::Create_fn *Factory::_create[Factory::Kinds] = {
  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  nullptr, nullptr, nullptr, Task::create, nullptr, nullptr, nullptr, create_factory_object,
};

void Factory::init_root()
{
  // A second call changes nothing, so the one storage is not built over a live factory.
  if (root_factory)
    return;
  root_factory = new (root_storage) Factory(nullptr, 0);
  if (!Ram_quota::root)
    Ram_quota::root = root_factory;
}

Factory *Factory::root() { return root_factory; }

void Factory::init()
{ factory_cache.init(sizeof(Factory), alignof(Factory), "fixed size"); }

void Factory::register_protocol_factory(long label, Create_fn *f)
{
  // One unsigned compare covers both ends: -22 gives 0 and 0 gives 22, while 1 gives 23 and -23
  // wraps to a huge value.
  if (Mword(label + 22) > 22)
    panic("error: registering factory for invalid protocol/label: %ld\n", label);
  if (_create[-label])
    panic("error: factory for protocol/label %ld already registered: %p\n", label,
          reinterpret_cast<void *>(_create[-label]));
  _create[-label] = f;
}

Factory::Create_fn *Factory::create_function(long label)
{ return label >= -22 && label <= 0 ? _create[-label] : nullptr; }

// ------------------------------------------------------------- deletion

void Factory::destroy(Reap_list *reap)
{
  Kobject::destroy(reap);
  // A factory without a limit is left unmarked, which matches release_ref: it drops no unit there
  // either.
  if (limit())
    mark_for_deletion();
}

bool Factory::release_ref()
{
  // The root factory stays for good.
  if (!limit())
    return false;
  // The unit that destroy added; the release that leaves the marked quota
  // empty deletes the factory, now or when the last charge comes back.
  free(1);
  // False even if free(1) has just deleted the factory: the caller must not delete it again, and
  // no member may be touched here.
  return false;
}

void Factory::operator delete(Factory *f, std::destroying_delete_t)
{
  // Parent and charge are read before the destructor ends the object's life.
  Ram_quota *const p = f->parent();
  Mword const charge = f->limit() + sizeof(Factory);
  f->~Factory();
  Exec_trace::factory_delete();
  if (p)
    {
      factory_cache.free(f);
      // Comes last, because returning the last charge of a marked parent deletes that parent too.
      p->free(Smword(charge));
    }
}

// ------------------------------------------------------------- creation

Kobject *create_factory_object(Ram_quota *q, Mem_space *, Msg_tag, Zv::Utcb *utcb, int *)
{
  Mword const limit = utcb->values[2];
  if (!limit || limit >= Factory::Max_limit)
    return nullptr;
  // A limit near the maximum makes the charge negative: refused.
  Smword const charge = Smword(limit + sizeof(Factory));
  // The charge is the same sum, limit plus object, that operator delete later gives back.
  if (!q->alloc(charge))
    return nullptr;
  void *m = factory_cache.alloc();
  if (!m)
    {
      q->free(charge);
      return nullptr;
    }
  return new (m) Factory(q, limit);
}

// ----------------------------------------------------------- invocation

void Factory::invoke(Mword flags, Mword rights, Kernel_entry_frame *f, Zv::Utcb *utcb)
{
  Mem_space *s = Thread::current_thread()->space();
  invoke_factory(s ? Task::of(s) : nullptr, flags, rights, f, utcb);
}

void Factory::invoke_factory(Task *caller, Mword flags, Mword rights, Kernel_entry_frame *f,
                             Zv::Utcb *utcb)
{
  using Kobject_helper::set_tag;
  bool const rcv = flags & Kobject_helper::Receive;
  auto reply = [&](Msg_tag t) {
    if (rcv)
      set_tag(f, t);
  };

  if (!(flags & Kobject_helper::Send))
    {
      if (rcv)
        Kobject_helper::receive_phase(flags, f, rights);
      return;
    }

  Msg_tag const tag = Kobject_helper::tag(f);
  if (tag.label() != Protocol)
    return reply(error(ZV_EBADPROTO));
  if (!(rights & ZV_CAP_FPAGE_S))
    return reply(error(ZV_EPERM));
  if (!tag.words())
    return reply(error(ZV_EMSGTOOSHORT));
  // Without a receive phase neither the capability nor an error could be delivered, so nothing is
  // created.
  if (!rcv)
    return;

  // The slot is settled before the creation, so a bad buffer item leaves nothing to undo.
  Mword slot;
  if (!receive_slot(utcb, &slot))
    {
      utcb->error = Zv::Ipc_error::Rcv_overflow;
      set_tag(f, Msg_tag(Zv::Msg_tag::Error));
      return;
    }

  // Creation and mapping run with the CPU lock open; each way out below takes it again before the
  // tag is written, as the caller entered with it held.
  cpu_lock.clear();
  int err = ZV_ENOMEM;
  long const kind = Smword(utcb->values[0]);
  Kobject *o = nullptr;
  if (Create_fn *c = create_function(kind))
    o = c(this, caller ? static_cast<Mem_space *>(caller) : nullptr, tag, utcb, &err);
  else
    err = ZV_ENODEV;
  // Failed creations are logged as well, with ~0 as the ID, and the entry precedes the mapping, so
  // it does not prove that the capability arrived.
  Exec_trace::kobject_create(Mword(kind), slot, dbg_id(), used() & ~Mword(0x80000000),
                             o ? o->dbg_id() : ~0UL);

  if (!o)
    {
      cpu_lock.lock();
      set_tag(f, error(err));
      return;
    }

  utcb->values[0] = Reply_map_item;
  Msg_tag const r = map_new_object(caller, o, slot, utcb);
  cpu_lock.lock();
  set_tag(f, r);
}

Msg_tag Factory::map_new_object(Task *caller, Kobject *o, Mword slot, Zv::Utcb *utcb)
{
  assert(caller);
  // The reference keeps the task in existence while its lock is waited for and the reap list is
  // drained.
  caller->inc_ref();
  Reap_list reap;
  Msg_tag r(0, 0, 1, 0);

  bool held = false;
  bool alive = true;
  if (kernel_running)
    {
      Switch_lock::Status const s = caller->existence_lock().lock();
      alive = s != Switch_lock::Invalid;
      // Just the status Locked means that the lock was taken here and has to be released here.
      held = s == Switch_lock::Locked;
    }

  // The new object exists already: a failure sends it down the whole
  // deletion road, so that its destroy step runs.
  if (!alive)
    {
      o->begin_delete(&reap);
      utcb->error = Zv::Ipc_error::Rcv_overflow;
      r = Msg_tag(Zv::Msg_tag::Error);
    }
  else if (Obj_space::Status why;
           !map_obj_initially(o, caller->obj_space(), caller, slot, &reap, &why))
    {
      o->begin_delete(&reap);
      // A creation into a slot that another CPU filled meanwhile: the
      // caller learns that the slot is taken, and the quota is whole.
      r = error(why == Obj_space::Insert_no_memory ? ZV_ENOMEM : ZV_EEXIST);
    }

  if (held)
    caller->existence_lock().unlock();
  // Drained after the unlock, since it can wait for a grace period. The list can be filled on
  // success too, by the object that the slot held before.
  if (!reap.empty())
    {
      Cpu_lock_guard g;
      reap.drain();
    }
  // If the other references went meanwhile, this was the last one and the task is deleted here.
  if (caller->dec_ref() == 0)
    delete caller;
  return r;
}
