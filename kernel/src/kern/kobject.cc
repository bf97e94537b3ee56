/*
 * Finds the part of an object that has a given type and carries out the shared steps of deletion.
 * dyn_cast asks the object for its record and start, then search_bases descends the base tables by
 * offset. begin_delete invalidates the existence lock and queues the object; destroy later waits
 * until that lock is free. handle_kobject_protocol adjusts the counter in the capability anchor.
 */
#include "kobject.h"

#include "cpu_lock.h"
#include "exec_trace.h"
#include "panic.h"
#include "reap_list.h"

constinit Dyn_type_record const Dyn_type_root{nullptr, nullptr, 0, 0};

namespace {
constinit Dyn_type_base const interface_bases[] = {{&Dyn_type_root, 0}};
constinit Dyn_type_base const kobject_bases[] = {{&Kobject_interface::Type, 0}};
}

constinit Dyn_type_record const Kobject_interface::Type{nullptr, interface_bases, 1,
                                                         sizeof(Kobject_interface)};
constinit Dyn_type_record const Kobject::Type{nullptr, kobject_bases, 1, sizeof(Kobject)};
constinit Dyn_type_base const Dyn_type_record::kobject_at_start[1] = {{&Kobject::Type, 0}};

Mword Dyn_type_record::extent() const
{ return size ? size : Mword(sizeof(Kobject)); }

Kobject *Kobject::of(Dbg_registry_entry *e)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  Mword const off = __builtin_offsetof(Kobject, _dbg);
#pragma GCC diagnostic pop
  return reinterpret_cast<Kobject *>(reinterpret_cast<char *>(static_cast<Dbg_entry *>(e)) - off);
}

Dyn_type_result Kobject::Dbg_entry::dyn_type() const
{ return of(const_cast<Dbg_entry *>(this))->dyn_type(); }

namespace {

// off is the distance of p from the start of r's part. With off 0x50 and a base at pos 0x40, p
// lies 0x10 into that base, which therefore starts at p - 0x10. Bases whose extent does not cover
// p are skipped, so of two bases of one type the one holding p is found.
void *search_bases(Dyn_type_record const *r, Mword off, Address p, Dyn_type_record const *t)
{
  for (unsigned i = 0; i < r->nbases; ++i)
    {
      Dyn_type_base const &b = r->bases[i];
      if (off < b.pos || off - b.pos >= b.type->extent())
        continue;
      if (b.type == t)
        return reinterpret_cast<void *>(p - (off - b.pos));
      if (void *x = search_bases(b.type, off - b.pos, p, t))
        return x;
    }
  return nullptr;
}

}

void *dyn_cast(Kobject_interface const *p, Dyn_type_record const *t)
{
  Dyn_type_result const r = p->dyn_type();
  Address const a = reinterpret_cast<Address>(p);
  if (r.type == t)
    return const_cast<void *>(r.start);
  return search_bases(r.type, a - reinterpret_cast<Address>(r.start), a, t);
}

void Kobject::begin_delete(Reap_list *reap)
{
  {
    Cpu_lock_guard g;
    _existence_lock.invalidate();
  }
  reap->push(this);
}

Kobject::~Kobject() { Exec_trace::kobject_delete_generic(this, dbg_id()); }

void Kobject::destroy(Reap_list *)
{
  Dyn_type_result const t = dyn_type();
  Exec_trace::kobject_destroy(t.start, dbg_id(), t.type);
  _existence_lock.wait_until_free();
}

Zv::Msg_tag Kobject::handle_kobject_protocol(Zv::Msg_tag tag, Zv::Utcb const *in, Zv::Utcb *out)
{
  if (in->values[0] != 0)
    return Zv::Msg_tag(-38, 0, 0, 0);
  if (tag.words() < 2)
    return Zv::Msg_tag(-22, 0, 0, 0);

  // MR1 is signed and gets subtracted: from a count of 3, 1 leaves 2, -2 gives 5, and 4 is refused
  // with the count unchanged.
  Smword const d = Smword(in->values[1]);
  bool took = false;
  if (kernel_running)
    took = _caps.lock().lock() == Switch_lock::Locked;

  // A count below zero, or one that wraps, would free a live object or
  // keep a dead one.
  Smword n;
  bool const bad = __builtin_sub_overflow(_caps.count(), d, &n) || n < 0;
  if (!bad)
    _caps.add_count(-d);

  // took is set only when lock() answered Locked, so a lock that was not obtained is not released.
  if (took)
    _caps.lock().unlock();
  if (bad)
    return Zv::Msg_tag(-22, 0, 0, 0);
  out->values[0] = Mword(n);
  return Zv::Msg_tag(0, 1, 0, 0);
}
