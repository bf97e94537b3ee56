#include "obj_space.h"

#include <stdio.h>
#include <string.h>

#include "cap_object.h"
#include "cap_page_dbg.h"
#include "cpu_lock.h"
#include "kmem_alloc.h"
#include "map_util.h"
#include "mem_space.h"
#include "proc.h"
#include "ram_quota.h"

#define WARN_PREFIX "\n\e[31mKERNEL\e[m: Warning: "

namespace {

constexpr unsigned Page_order(unsigned order) { return order; }

// The mapping anchor of an object, held for a scope; a lock that the
// caller holds already stays held.
class Anchor_guard
{
public:
  Anchor_guard() = default;
  explicit Anchor_guard(Kobject_interface *o) { take(o); }
  ~Anchor_guard() { release(); }
  Anchor_guard(Anchor_guard const &) = delete;

  void take(Kobject_interface *o)
  {
    _a = cap_list_of(o);
    _took = _a->lock().lock() == Switch_lock::Locked;
  }
  void release()
  {
    if (_a && _took)
      _a->lock().unlock();
    _a = nullptr;
  }
  Cap_list *list() const { return _a; }

private:
  Cap_list *_a = nullptr;
  bool _took = false;
};

// The object that e names, with its anchor held by g; null when e is
// empty or names another object once the anchor is held. The word is read
// once, and read and lock come without an interrupt in between: no
// quiescent state of this CPU can end the grace period that frees an
// object whose capabilities another CPU has just cleared.
Kobject_interface *take_named(Cap_entry const *e, Anchor_guard *g)
{
  Cpu_lock_guard irqs_off;
  Mword const w = e->word();
  if (w < 4)
    return nullptr;
  Kobject_interface *o = reinterpret_cast<Kobject_interface *>(w & ~Cap_entry::Rights_mask);
  g->take(o);
  if (e->names(o))
    return o;
  g->release();
  return nullptr;
}

// The count and the list once the capability at e goes, then e cleared;
// the object's anchor is held. The links go before the word: from the
// clearing on another CPU may claim the slot. True when the object lost
// its last capability.
bool drop_entry(Cap_list *l, Cap_entry *e, bool deletes)
{
  if (deletes || (e->counted() && l->count() <= 1))
    {
      // Clears e with all the others.
      l->clear_all();
      return true;
    }
  if (e->counted())
    l->add_count(-1);
  l->unlink(e);
  e->clear();
  return l->empty();
}

// Removes the capability at e, which names o; o's anchor is held.
void remove_cap(Kobject_interface *o, Cap_list *l, Cap_entry *e, Reap_list *reap)
{
  if (drop_entry(l, e, e->deletes()))
    cap_begin_delete(o, reap);
}

}

// ------------------------------------------------------------- the table

Ram_quota *Obj_space::quota() const
{ return _owner->ram_quota(); }

void *Obj_space::alloc_table() const
{
  if (!quota()->alloc(Table_size))
    return nullptr;
  void *t = Kmem_alloc::allocator()->alloc(Table_size);
  if (!t)
    {
      quota()->free(Table_size);
      return nullptr;
    }
  memset(t, 0, Table_size);
  // A concurrent look-up that finds the pointer sees a zeroed page.
  Proc::dmb_st();
  return t;
}

void Obj_space::free_table(void *t) const
{
  Kmem_alloc::allocator()->free(Table_size, t);
  quota()->free(Table_size);
}

bool Obj_space::alloc_dir()
{
  if (dir())
    return true;
  void *d = alloc_table();
  if (!d)
    return false;
  Page *expected = nullptr;
  if (!__atomic_compare_exchange_n(&_dir, &expected, static_cast<Page *>(d), false,
                                   __ATOMIC_RELEASE, __ATOMIC_RELAXED))
    free_table(d);
  return true;
}

Obj_space::Page Obj_space::alloc_page(Mword index)
{
  Mword const first = index & ~(Page_entries - 1);
  void *t = alloc_table();
  if (!t)
    return nullptr;

  Page *slot = &dir()[index >> Page_shift];
  Page expected = nullptr;
  if (!__atomic_compare_exchange_n(slot, &expected, static_cast<Page>(t), false,
                                   __ATOMIC_RELEASE, __ATOMIC_ACQUIRE))
    {
      free_table(t);
      return expected;
    }

  if (Cap_page_info *r = Cap_page_info::alloc(reinterpret_cast<Address>(t), first, _owner))
    Cap_page_info::table()->insert(r);
  else
    printf(WARN_PREFIX "oom: could not allocate debug info fo page %p\n", t);
  return static_cast<Page>(t);
}

Obj_space::Status Obj_space::insert(Kobject_interface *o, Mword index, unsigned order,
                                    Unsigned8 rights, Cap_entry **e)
{
  unsigned const size = order;
  assert(size == Page_order(0));
  if (index >= Index_limit)
    return Insert_no_memory;
  if (!alloc_dir())
    return Insert_no_memory;

  Page p = page(index);
  if (!p && !(p = alloc_page(index)))
    return Insert_no_memory;

  Cap_entry *c = &p[index & (Page_entries - 1)];
  // Claimed atomically: insertions into one slot from several CPUs hold
  // the anchors of different objects.
  if (c->claim(o, rights))
    {
      *e = c;
      return Insert_ok;
    }
  if (c->obj() != o)
    return Insert_other;
  if (c->rights() == Unsigned8(rights | Cap_entry::R))
    return Insert_exists;
  c->add_rights(rights);
  return Insert_upgraded;
}

bool Obj_space::empty() const
{
  Page *d = dir();
  if (!d)
    return true;
  for (Mword i = 0; i < Dir_entries; ++i)
    if (Page p = d[i])
      for (Mword j = 0; j < Page_entries; ++j)
        if (p[j].word())
          return false;
  return true;
}

void Obj_space::free_tables()
{
  Page *d = __atomic_exchange_n(&_dir, static_cast<Page *>(nullptr), __ATOMIC_ACQ_REL);
  if (!d)
    return;
  for (Mword i = 0; i < Dir_entries; ++i)
    {
      Page p = d[i];
      if (!p)
        continue;
      if (Cap_page_info *r = Cap_page_info::table()->remove(reinterpret_cast<Address>(p) >> 12))
        Cap_page_info::free(r);
      else
        printf(WARN_PREFIX "could not find debug info for page %p\n", static_cast<void *>(p));
      free_table(p);
    }
  free_table(d);
}

// ------------------------------------------------------- map and unmap

Mword Map_util::map_caps(Obj_space *from, Mword s, Mword count, Obj_space *to, Mword r,
                         bool grant, Unsigned8 flags, Reap_list *reap)
{
  Mword const s0 = s, count0 = count;
  bool nothing = true;

  for (; count > 0; ++s, ++r, --count)
    {
      if (s >= Obj_space::Index_limit || r >= Obj_space::Index_limit)
        break;

      Cap_entry *se = from->entry(s);
      if (!se)
        {
          // The next table page; the loop's step adds the last slot.
          Mword const skip = Obj_space::Page_entries - (s & (Obj_space::Page_entries - 1));
          if (skip >= count)
            break;
          s += skip - 1;
          r += skip - 1;
          count -= skip - 1;
          continue;
        }

      Mword const w = se->word();
      if (w < 4)
        continue;
      Kobject_interface *o = reinterpret_cast<Kobject_interface *>(w & ~Cap_entry::Rights_mask);
      Unsigned8 const sflags = se->flags();

      // Object rights the receiver does not get select a reduced face.
      Unsigned8 const snd_high = flags & 0xf0;
      Kobject_interface *face = o;
      if (sflags & 0xf0 & ~snd_high)
        face = cap_face_for_rights(o, Unsigned8(~snd_high & 0xf0));

      Unsigned8 const nflags = flags & Unsigned8((sflags & ~3u) | (w & 3) | Cap_entry::R);
      if (!(nflags & Cap_entry::R))
        continue;
      nothing = false;

      Anchor_guard src;
      if (take_named(se, &src) != o)
        continue;

      Cap_entry *de = to->entry(r);
      if (de && de->valid())
        {
          if (de->names(o))
            remove_cap(o, src.list(), de, reap);
          else
            {
              Anchor_guard dst;
              Kobject_interface *d = take_named(de, &dst);
              if (!d)
                continue;
              remove_cap(d, dst.list(), de, reap);
            }
          // Onto its own slot: the capability is gone.
          if (de == se)
            continue;
          // The removal may have revoked the source too (a D capability
          // of the same object): then nothing is left to pass on.
          if (!se->names(o))
            continue;
        }

      Cap_entry *ne;
      switch (to->insert(face, r, 0, nflags, &ne))
        {
        case Obj_space::Insert_ok:
          break;
        case Obj_space::Insert_no_memory:
          return Map_failed;
        case Obj_space::Insert_other:
          printf(WARN_PREFIX "map (%s) skipping area (%p): %08lx -> %p: %08lx(%lx)", "Obj_space",
                 static_cast<void *>(from), static_cast<unsigned long>(s), static_cast<void *>(to),
                 static_cast<unsigned long>(r), 1UL);
          continue;
        default:
          continue;
        }

      Cap_list *l = src.list();
      if (!grant)
        {
          l->push(ne);
          continue;
        }

      l->replace(se, ne);
      if (se->counted() && !ne->counted())
        {
          if (l->count() <= 1)
            l->clear_all();
          else
            l->add_count(-1);
        }
      se->clear();
      if (l->empty())
        cap_begin_delete(o, reap);
    }

  if (nothing)
    {
      printf(WARN_PREFIX "nothing mapped: (%s) from [%p]: %08lx size: %08lx to [%p]\n", "Obj_space",
             static_cast<void *>(from), static_cast<unsigned long>(s0),
             static_cast<unsigned long>(count0), static_cast<void *>(to));
      return Nothing_mapped;
    }
  return Map_ok;
}

Mword Map_util::obj_map(Obj_space *from, Zv_fpage snd, Obj_space *to, Zv_fpage rcv,
                        Mword snd_base, Reap_list *reap)
{
  assert(from);
  assert(to);
  unsigned const so = snd.order() < 31 ? snd.order() : 31;
  unsigned const ro = rcv.order() < 31 ? rcv.order() : 31;
  Mword s = round_down<Mword>(snd.address() >> ZV_FPAGE_ADDR_SHIFT, Mword(1) << so);
  Mword r = round_down<Mword>(rcv.address() >> ZV_FPAGE_ADDR_SHIFT, Mword(1) << ro);
  Mword const off = snd_base >> ZV_FPAGE_CONTROL_OFFSET_SHIFT;
  Mword count;
  if (ro >= so)
    {
      r += round_down<Mword>(off, Mword(1) << so) & ((Mword(1) << ro) - 1);
      count = Mword(1) << so;
    }
  else
    {
      s += round_down<Mword>(off & ((Mword(1) << so) - 1), Mword(1) << ro);
      count = Mword(1) << ro;
    }
  Unsigned8 const flags = Unsigned8(((snd_base & 0xf0) ^ ZV_FPAGE_C_NO_REF_CNT) | snd.rights());
  return map_caps(from, s, count, to, r, snd_base & ZV_MAP_ITEM_GRANT, flags, reap);
}

Mword Map_util::obj_unmap(Obj_space *space, Zv_fpage fp, Mword mask, Reap_list *reap)
{
  // Capabilities are not derived from one another: only the named space
  // itself can lose anything.
  if (!(mask & Unmap_self) || !space->has_dir())
    return 0;

  unsigned const order = fp.order() < 31 ? fp.order() : 31;
  Mword const start = round_down<Mword>(fp.address() >> ZV_FPAGE_ADDR_SHIFT, Mword(1) << order);
  Mword const end = start + (Mword(1) << order);
  bool const remove = fp.rights() & ZV_CAP_FPAGE_R;

  for (Mword i = start; i < end && i < Obj_space::Index_limit; ++i)
    {
      Cap_entry *e = space->entry(i);
      if (!e)
        {
          i |= Obj_space::Page_entries - 1;
          continue;
        }
      if (!e->valid())
        continue;
      Anchor_guard g;
      Kobject_interface *o = take_named(e, &g);
      if (!o)
        continue;
      if (!remove)
        {
          e->del_rights(Unsigned8(fp.rights()));
          continue;
        }
      bool const deletes = (mask & Unmap_delete) && e->deletes();
      if (drop_entry(g.list(), e, deletes))
        cap_begin_delete(o, reap);
    }
  return 0;
}

Mword obj_map(Obj_space *from, Mword snd_index, Mword count, Obj_space *to, Mword rcv_index,
              Reap_list *reap, bool grant, Unsigned8 flags)
{
  assert(from);
  assert(to);
  return Map_util::map_caps(from, snd_index, count, to, rcv_index, grant, flags, reap);
}

bool map_obj_initially(Kobject_interface *o, Obj_space *to, Mem_space *to_id, Mword index,
                       Reap_list *reap, Obj_space::Status *why)
{
  assert(o);
  assert(to);
  assert(to_id);
  Obj_space::Status st = Obj_space::Insert_no_memory;
  if (index < Obj_space::Index_limit)
    {
      if (Cap_entry *e = to->entry(index))
        {
          Anchor_guard g;
          if (Kobject_interface *old = take_named(e, &g))
            remove_cap(old, g.list(), e, reap);
        }

      Anchor_guard g(o);
      Cap_entry *e;
      st = to->insert(o, index, 0, 0xff, &e);
      if (st == Obj_space::Insert_ok)
        {
          g.list()->push(e);
          return true;
        }
    }
  // Another CPU filled the slot after the removal: the new object has no
  // capability, and the caller gives it back.
  if (why)
    *why = st;
  return false;
}
