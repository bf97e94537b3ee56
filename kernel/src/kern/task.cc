/*
 * Builds, invokes and destroys tasks. Creation charges the quota, takes a slot from the task cache
 * and fills in tables; deleting an object gives all of that back, however far its construction
 * got. An invocation enters with its tag in register 0 and leaves the reply tag there, with
 * operands and detailed errors passed in the caller's UTCB. Mapping between tasks and unmapping
 * run with the CPU lock open, so they rely on extra references and existence locks instead, and
 * gather dying objects in a list that is drained once those locks are free.
 */
#include "task.h"

#include <zv/ipc_error.h>

#include "config.h"
#include "cpu_lock.h"
#include "entry_frame.h"
#include "exec_trace.h"
#include "kmem_slab.h"
#include "map_util.h"
#include "panic.h"
#include "ram_quota.h"
#include "thread.h"

using Zv::Msg_tag;

namespace {

constinit Static_kmem_slab task_cache;

// A plain result travels in the tag's label: a negative error, or 0 or 1 as an answer.
Msg_tag error(long label) { return Msg_tag(label, 0, 0, 0); }

// A task's existence lock, taken while the kernel runs (before, nothing
// can delete a task): false when the task's deletion has begun.
class Existence_guard
{
public:
  bool lock(Task *t)
  {
    if (!kernel_running)
      return true;
    Switch_lock::Status s = t->existence_lock().lock();
    if (s == Switch_lock::Invalid)
      return false;
    // Any status but Invalid lets the caller go on, but only Locked leaves a lock that unlock()
    // must release.
    if (s == Switch_lock::Locked)
      _held = t;
    return true;
  }
  void unlock()
  {
    if (_held)
      _held->existence_lock().unlock();
    // Forgetting the task keeps the destructor from releasing the lock a second time after an
    // explicit unlock().
    _held = nullptr;
  }
  ~Existence_guard() { unlock(); }

private:
  Task *_held = nullptr;
};

// Drops a reference that the operation took; the last one deletes.
void put(Task *t)
{
  if (t->dec_ref() == 0)
    delete t;
}

}

constinit Address Task::_vgic_cpu_if = 0;
// Address look-ups find the task by any of its fields, its space too.
constinit Kobject_type const Task::Type{"Task", Dyn_type_record::kobject_at_start, 1,
                                         sizeof(Task)};

void Task::init()
{
  task_cache.init(sizeof(Task), 8, "fixed size");
  init_ku_mem_cache();
}

// For the task variants that build their own object (root pager's task,
// VM objects).
void *Task::alloc_object(Ram_quota *q)
{
  // The charge comes first, so a refused quota never touches the cache; a failed cache allocation
  // hands the charge back.
  if (!q->alloc(sizeof(Task)))
    return nullptr;
  void *m = task_cache.alloc();
  if (!m)
    q->free(sizeof(Task));
  return m;
}

Task::Task(Ram_quota *q) : Mem_space(q)
{ inc_ref(); }

// With no capability bits set, sys_add_ku_mem refuses this task with -38.
Task::Task(Ram_quota *q, Mem_space::Pte *dir, Kernel_kind) : Mem_space(q, dir), _caps(0)
{ inc_ref(); }

// A failure may leave the first table allocated; create then deletes the task, and its destructor
// cleans up.
bool Task::alloc_space_tables()
{ return alloc_dir() && _obj.alloc_dir(); }

void Task::revoke_leftovers()
{
  Reap_list reap;
  Map_util::fpage_unmap(this, Zv_fpage(Map_util::Whole_space_all_rights), Map_util::Unmap_all,
                        &reap);
  if (!reap.empty())
    {
      Cpu_lock_guard g;
      reap.drain();
    }
}

Task::~Task()
{
  free_all_ku_mem();
  // Nothing reaches a task whose last reference went, except what was
  // mapped into it after its deletion stage (by IPC to a thread still
  // bound to it): the other objects' lists must not keep pointing into
  // the pages freed below.
  revoke_leftovers();
  _obj.free_tables();
}

void Task::operator delete(Task *t, std::destroying_delete_t)
{
  // A destroying delete receives the object still alive and must run the destructor itself, so
  // quota and id are read while the fields exist.
  Ram_quota *q = t->ram_quota();
  Mword const id = t->dbg_id();
  t->~Task();
  // Recorded before the slot can be reused for another task; the quota figure, its top bit masked
  // off, still includes this object's size.
  Exec_trace::kobject_delete(t, id, &Task::Type, q->used() & ~Mword(0x80000000));
  task_cache.free(t);
  q->free(sizeof(Task));
}

void Task::destroy(Reap_list *reap)
{
  Kobject::destroy(reap);
  Map_util::fpage_unmap(this, Zv_fpage(Map_util::Whole_space_all_rights), Map_util::Unmap_all,
                        reap);
}

// ------------------------------------------------------------- creation

Kobject *Task::create(Ram_quota *q, Mem_space *, Msg_tag tag, Zv::Utcb *utcb, int *err)
{
  // Word 2, the UTCB area, is read below, so the message must have at least three words.
  if (tag.words() < 3)
    {
      *err = 22;
      return nullptr;
    }
  *err = 12;
  void *m = alloc_object(q);
  if (!m)
    return nullptr;

  Task *t = new (m) Task(q);
  if (!t->alloc_space_tables() || t->map_kernel_user_pages() < 0)
    {
      delete t;
      return nullptr;
    }
  // A zero word asks for no UTCB area. alloc_ku_mem reports negative codes and *err wants them
  // positive: -17 becomes 17.
  if (Zv_fpage const fp(utcb->values[2]); fp.raw())
    if (int r = t->alloc_ku_mem(fp); r < 0)
      {
        *err = -r;
        delete t;
        return nullptr;
      }
  return t;
}

// ------------------------------------------------------------ protocol

void Task::invoke(Mword, Mword rights, Kernel_entry_frame *f, Zv::Utcb *utcb)
{
  Task *caller = of(Thread::current_thread()->space());
  f->r[0] = invoke_task(caller, rights, Msg_tag(f->r[0]), utcb).raw();
}

Msg_tag Task::invoke_task(Task *caller, Mword rights, Msg_tag tag, Zv::Utcb *utcb)
{
  if (tag.label() != Protocol)
    return error(-39);
  switch (utcb->values[0])
    {
    case Op_map: return sys_map(caller, rights, tag, utcb);
    case Op_unmap: return sys_unmap(rights, tag, utcb);
    case Op_cap_info: return sys_cap_info(rights, tag, utcb);
    case Op_add_ku_mem: return sys_add_ku_mem(rights, tag, utcb);
    case Op_map_vgic: return sys_map_vgic(rights, tag, utcb);
    default: return error(-38);
    }
}

// Every operation needs W on the invoked capability: a task capability
// without it names the task and changes nothing in it.
Msg_tag Task::sys_map(Task *caller, Mword rights, Msg_tag tag, Zv::Utcb *utcb)
{
  // Traced before the rights check, so refused attempts appear too.
  Exec_trace::task_map(dbg_id(), utcb->values[1], utcb->values[2]);
  if (!(rights & ZV_CAP_FPAGE_W))
    return error(-1);

  unsigned const n = tag.words();
  Mword *mr = utcb->values;
  // The item follows the message words: with n = 3, mr[3] must be non-zero and mr[4] names the
  // source task. Both indices have to lie inside the UTCB's words.
  if (!tag.items() || n >= Zv::Utcb::Max_words || !mr[n] || n + 1 >= Zv::Utcb::Max_words)
    return error(-22);

  Zv_fpage const src_fp(mr[n + 1]);
  if (src_fp.type() != Zv_fpage::Obj)
    {
      utcb->error = Zv::Ipc_error::Snd_overflow;
      return Msg_tag(Msg_tag::Error);
    }

  Obj_space::Cap const c = caller->obj_space()->lookup(src_fp.raw() >> ZV_FPAGE_ADDR_SHIFT);
  Task *src = kobject_cast<Task>(c.obj);
  if (!src)
    return error(-22);
  // Taking from a task changes it (a grant empties the source slots).
  if (!(c.rights & ZV_CAP_FPAGE_W))
    return error(-1);

  Mword fp = mr[2];
  // For object flexpages the S right passes only if both the source and the destination capability
  // carry it; otherwise it is dropped silently and the map goes on.
  if (Zv_fpage(fp).type() == Zv_fpage::Obj
      && !((c.rights & ZV_CAP_FPAGE_S) && (rights & ZV_CAP_FPAGE_S)))
    fp &= ~Mword(ZV_CAP_FPAGE_S);

  Mword const result = map_from(src, Zv_fpage(fp), mr[1]);
  // This test must precede the next one: Map_invalid has all bits set and would pass for an
  // ordinary error in the low byte.
  if (result == Map_invalid)
    return error(-22);
  if (!(result & 0xff))
    return Msg_tag(0, 0, 0, 0);
  utcb->error = result;
  return Msg_tag(Msg_tag::Error);
}

Mword Task::map_from(Task *src, Zv_fpage fp, Mword snd_base)
{
  // The references keep both tasks in memory while the CPU lock is open and until their existence
  // locks are released.
  src->inc_ref();
  inc_ref();
  Reap_list reap;
  Mword result;
  {
    Existence_guard first, second;
    // Locking in address order keeps two opposite maps, A to B and B to A, from deadlocking. A
    // task mapping to itself is locked once.
    Task *lo = src < this ? src : this;
    Task *hi = src < this ? this : src;
    if (!first.lock(lo) || (hi != lo && !second.lock(hi)))
      result = Map_invalid;
    else
      {
        cpu_lock.clear();
        result = Map_util::fpage_map(src, fp, this, Zv_fpage(Zv_fpage::Whole_space), snd_base,
                                     &reap);
        cpu_lock.lock();
      }
    second.unlock();
    first.unlock();
  }
  // The locks go first: a task that the drain destroys waits for its
  // existence lock to be free.
  if (!reap.empty())
    reap.drain();
  put(src);
  // This may delete the task itself, so nothing after it touches a member.
  put(this);
  return result;
}

Msg_tag Task::sys_unmap(Mword rights, Msg_tag tag, Zv::Utcb *utcb)
{
  Exec_trace::task_unmap(dbg_id(), utcb->values[1], utcb->values[2]);
  if (!(rights & ZV_CAP_FPAGE_W))
    return error(-1);

  // The reply keeps the word count because the flexpages go back to the caller, updated in place.
  Msg_tag reply(0, tag.words(), 0, 0);
  inc_ref();
  Reap_list reap;
  {
    Existence_guard g;
    if (!g.lock(this))
      {
        utcb->error = Zv::Ipc_error::Snd_not_existent;
        reply = Msg_tag(Msg_tag::Error);
      }
    else
      {
        cpu_lock.clear();
        Mword const mask = utcb->values[1];
        for (unsigned i = 2; i < tag.words(); ++i)
          {
            Mword &w = utcb->values[i];
            Unsigned8 r = Map_util::fpage_unmap(this, Zv_fpage(w), mask, &reap);
            // The rights bits of each flexpage are replaced by what fpage_unmap returned for it.
            w = (w & ~Mword(ZV_FPAGE_RIGHTS_MASK)) | r;
          }
        cpu_lock.lock();
      }
  }
  put(this);
  if (!reap.empty())
    reap.drain();
  return reply;
}

Msg_tag Task::sys_cap_info(Mword rights, Msg_tag tag, Zv::Utcb *utcb)
{
  if (!(rights & ZV_CAP_FPAGE_W))
    return error(-1);

  // A slot whose table part is absent reads as 0, just like an empty one.
  auto word = [this](Mword sel) -> Mword {
    Cap_entry const *e = _obj.entry(sel >> ZV_FPAGE_ADDR_SHIFT);
    return e ? e->word() : 0;
  };
  Mword const a = utcb->values[1], b = utcb->values[2];
  Mword const invalid = 0x800;
  // The count includes the opcode: two words ask whether one slot is occupied, three compare two
  // selectors.
  switch (tag.words())
    {
    case 2:
      return error(!(a & invalid) && word(a) ? 1 : 0);
    case 3:
      if (a == b)
        return error(1);
      // Whole entries are compared, rights included, so one object held with different rights
      // counts as different, while two empty slots count as equal.
      if (!(a & invalid) && !(b & invalid))
        return error(word(a) == word(b) ? 1 : 0);
      // With the invalid bit in either selector, the bits below 0x800 are ignored: 0x800 and 0x801
      // differ by 1 and match, 0x800 and 0x1000 differ by 0x1800 and do not.
      return error((a ^ b) < invalid ? 1 : 0);
    default:
      return error(-22);
    }
}

Msg_tag Task::sys_add_ku_mem(Mword rights, Msg_tag tag, Zv::Utcb *utcb)
{
  if (!(rights & ZV_CAP_FPAGE_W))
    return error(-1);
  if (!(_caps & Caps_threads))
    return error(-38);
  // Flexpages are added one by one; when one fails, the regions added before it stay.
  for (unsigned i = 1; i < tag.words(); ++i)
    {
      Zv_fpage const fp(utcb->values[i]);
      if (!fp.raw() || fp.type() != Zv_fpage::Memory)
        return error(-22);
      if (int r = alloc_ku_mem(fp); r < 0)
        return error(r);
    }
  return error(0);
}

Msg_tag Task::sys_map_vgic(Mword rights, Msg_tag tag, Zv::Utcb *utcb)
{
  if (!(rights & ZV_CAP_FPAGE_W))
    return error(-1);
  if (tag.words() < 2)
    return error(-22);
  Address const pa = _vgic_cpu_if;
  if (!pa)
    return error(-38);
  Zv_fpage const fp(utcb->values[1]);
  if (!fp.raw() || fp.type() != Zv_fpage::Memory || fp.order() < Config::PAGE_SHIFT)
    return error(-22);

  // One page at the flexpage's base, whatever its size.
  Attr const a{Page_attr::U | Page_attr::Rw, Page_attr::Cached, 0};
  // v_insert takes a page number, hence the shift. A conflict with an existing mapping gives -17,
  // other failures -12.
  switch (v_insert(pa, fp.address() >> Config::PAGE_SHIFT, Config::PAGE_SHIFT, a))
    {
    case Insert_done: return error(0);
    case Insert_conflict: return error(-17);
    default: return error(-12);
    }
}
