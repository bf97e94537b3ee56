/*
 * Records which spaces map which pages. A Treemap holds an array of frames of one page size, each
 * with a list in which a mapping's descendants follow it at greater depth; a submap node directly
 * behind a mapping leads to a Treemap of the next smaller size. lookup hands back its frame still
 * acquired, with the position that insert, grant and flush then work from. Arrays, records and
 * nodes are charged to a space's quota, and removal has to return the same amounts to the same
 * space.
 */
#include "treemap.h"

#include <string.h>

#include "kassert.h"
#include "kmem_alloc.h"
#include "kmem_slab.h"
#include "mem_space.h"
#include "ram_quota.h"

namespace {

constinit Static_kmem_slab record_cache;

inline Mword min(Mword a, Mword b) { return a < b ? a : b; }
inline Mword max(Mword a, Mword b) { return a > b ? a : b; }

}

void Treemap::init()
{ record_cache.init(Size, 4, "fixed size"); }

// pos is the link that points to m, so it goes stale when the node in front of m changes. This
// searches the list for m again; an identity-space result has no m and needs no position.
void Treemap::Frame::refresh()
{
  if (!m || !frame)
    return;
  for (Position p = &frame->head; *p; p = &(*p)->_next)
    if (*p == m)
      {
        pos = p;
        return;
      }
  assert(!"mapping left its frame");
}

// Rounded up to a multiple of 1024, so 1025 bytes become 2048. Allocation, freeing and quota all
// use this value and so agree.
Mword Treemap::array_size(Mword count)
{ return (count * sizeof(Mapdb_frame) + 1023) & ~Mword(1023); }

Treemap *Treemap::create(Mword outer_shift, Mem_space *owner, Mword base, Mword const *levels,
                         Mword n)
{
  Mword const shift = levels[0];
  // With an outer shift of 9 and a shift of 0, the array has 512 frames.
  Mword const count = Mword(1) << (outer_shift - shift);
  Mword const array = array_size(count);
  Ram_quota *q = owner->ram_quota();
  // Charged before anything is allocated; each failure below gives the whole amount back.
  if (!q->alloc(array + Size))
    return nullptr;

  void *frames = Kmem_alloc::allocator()->alloc(array);
  if (!frames)
    {
      q->free(array + Size);
      return nullptr;
    }
  memset(frames, 0, count * sizeof(Mapdb_frame));

  void *r = record_cache.alloc();
  if (!r)
    {
      free_frames(static_cast<Mapdb_frame *>(frames), count, owner);
      q->free(array + Size);
      return nullptr;
    }
  Treemap *t = static_cast<Treemap *>(r);
  t->_key_end = count;
  t->_owner_id = owner;
  t->_page_offset = base;
  t->_page_shift = shift;
  t->_physs = static_cast<Mapdb_frame *>(frames);
  t->_sub_shifts = levels + 1;
  t->_sub_shifts_num = n - 1;
  return t;
}

bool Treemap::lookup(Mword key, Mem_space *search_space, Mword vpage, Frame *out)
{
  assert(trunc_to_page(key) < _key_end);
  Mapdb_frame *f = &_physs[trunc_to_page(key)];
  bool const acq = f->acquire();

  // The identity space has no mapping node of its own: the frame itself is the answer, with null
  // position and mapping.
  if (search_space->is_identity_space())
    {
      assert(_owner_id == search_space);
      *out = Frame{nullptr, this, f, acq, nullptr};
      return true;
    }

  Mword const page = vpage >> _page_shift;
  // With 512 pages to a frame, key 1000 lies in frame 1, and its submap is searched for key 488.
  Mword const sub_key = key & (frame_pages() - 1);
  for (Position p = &f->head; Mapping *m = *p; p = &m->_next)
    {
      Mem_space *child_space = m->space();
      assert(child_space || m->is_submap());
      if (m->is_submap())
        {
          // Searched with this frame still acquired. On a hit only the submap's frame stays
          // acquired, for the caller to release.
          if (m->submap()->lookup(sub_key, search_space, vpage, out))
            {
              f->release(acq);
              return true;
            }
        }
      else if (child_space == search_space && m->page() == page)
        {
          *out = Frame{p, this, f, acq, m};
          return true;
        }
    }
  f->release(acq);
  return false;
}

Mapping *Treemap::insert(Mapdb_frame *frame, Position parent, Mem_space *sub_owner, Mword base,
                         Mem_space *space, Mword vpage, Mword key, Mword size)
{
  assert(size <= frame_pages());
  if (size == frame_pages())
    {
      Position p = Mapping_tree::insert_child(frame, space->ram_quota(), parent);
      if (!p)
        return nullptr;
      Mapping *m = *p;
      m->set_space(space);
      m->set_page(vpage >> _page_shift);
      return m;
    }

  Mapping *par = Mapping_tree::node(parent);
  // A submap sits directly behind its parent, or at the head if there is none, so looking at one
  // node is enough.
  Mapping *after = par ? par->next() : frame->head;
  Treemap *sub;
  if (after && after->is_submap())
    sub = after->submap();
  else
    {
      assert(_sub_shifts_num > 0);
      Ram_quota *q = sub_owner->ram_quota();
      Position sp = Mapping_tree::insert_submap_node(frame, q, parent);
      if (!sp)
        return nullptr;
      sub = create(_page_shift, sub_owner, base, _sub_shifts, _sub_shifts_num);
      if (!sub)
        {
          // The node was linked before the map existed; it must not stay behind without one.
          Mapping_tree::erase(frame, q, sp);
          return nullptr;
        }
      (*sp)->set_submap(sub);
    }

  Mword const sub_key = key & (frame_pages() - 1);
  Mword const j = sub->trunc_to_page(sub_key);
  {
    Mword const _key_end = sub->_key_end;
    Mword const key = j;
    assert(key < _key_end);
  }
  Mapdb_frame *sf = &sub->_physs[j];
  bool const acq = sf->acquire();
  // The mapping starts a list of its own in the submap, hence the null parent. The recursion ends
  // at the level whose frame has exactly this size.
  Mapping *m = sub->insert(sf, nullptr, sub_owner, base + (j << sub->_page_shift), space, vpage,
                           sub_key, size);
  sf->release(acq);
  return m;
}

// A submap at the head of a frame has no mapping in front of it and counts towards the map's
// owner; those behind a mapping are left out. set_owner follows the same nodes.
Mword Treemap::mem_size(Treemap const *t)
{
  Mword s = array_size(t->_key_end) + Size;
  for (Mword j = 0; j < t->_key_end; ++j)
    if (Mapping *h = t->_physs[j].head; h && h->is_submap())
      s += sizeof(Mapping) + mem_size(h->submap());
  return s;
}

void Treemap::set_owner(Mem_space *owner, Mword base)
{
  _owner_id = owner;
  _page_offset = base;
  for (Mword j = 0; j < _key_end; ++j)
    if (Mapping *h = _physs[j].head; h && h->is_submap())
      h->submap()->set_owner(owner, base + (j << _page_shift));
}

bool Treemap::grant(Mapdb_frame *, Position p, Mem_space *new_space, Mword new_vpage)
{
  Mapping *m = Mapping_tree::node(p);
  assert(m);
  Mapping *n = m->next();
  Treemap *sub = n && n->is_submap() ? n->submap() : nullptr;
  Mem_space *old = m->space();
  if (old != new_space)
    {
      // With a submap two nodes change hands, the mapping's and the submap's. The new space is
      // charged first, so a refusal leaves everything as it was.
      Mword const amount = sizeof(Mapping) + (sub ? sizeof(Mapping) + mem_size(sub) : 0);
      if (!new_space->ram_quota()->alloc(amount))
        return false;
      old->ram_quota()->free(amount);
      m->set_space(new_space);
    }
  m->set_page(new_vpage >> _page_shift);
  // Needed within one space too, because the submap's base moves with the page.
  if (sub)
    sub->set_owner(new_space, m->page() << _page_shift);
  return true;
}

// ------------------------------------------------------------- removal

void Treemap::free_submap(Treemap *t)
{
  // The owner and the size are read first, since the record is gone before the quota is returned.
  Mem_space *o = t->_owner_id;
  Mword const charged = array_size(t->_key_end) + Size;
  free_frames(t->_physs, t->_key_end, o);
  record_cache.free(t);
  o->ram_quota()->free(charged);
}

void Treemap::empty_frame(Mapdb_frame *f, Mem_space *owner)
{
  // Submaps go first, while the nodes that lead to them still exist.
  for (Mapping *m = f->head; m; m = m->next())
    if (m->is_submap())
      free_submap(m->submap());
  Mapping_tree::free_all(f, owner);
}

void Treemap::free_frames(Mapdb_frame *frames, Mword count, Mem_space *owner)
{
  for (Mword i = 0; i < count; ++i)
    {
      Mapdb_frame *f = &frames[i];
      if (!f->has_mappings())
        continue;
      bool const acq = f->acquire();
      empty_frame(f, owner);
      f->release(acq);
      assert(!f->has_mappings());
    }
  Kmem_alloc::allocator()->free(array_size(count), frames);
}

// Without a position the whole list is walked: no depth is as low as -1. With with_self, erasing
// makes p point to the next node, and the mapping's own submap then goes whole, whatever the
// range.
void Treemap::flush(Mapdb_frame *frame, Position p, bool with_self, Mword start, Mword end)
{
  if (!p)
    {
      flush_walk(frame, &frame->head, -1, true, start, end);
      return;
    }
  Mapping *m = *p;
  int const depth = m->depth();
  if (with_self)
    {
      Mapping_tree::erase(frame, m->space()->ram_quota(), p);
      flush_walk(frame, p, depth, false, start, end);
    }
  else
    flush_walk(frame, &m->_next, depth, true, start, end);
}

// Erases nodes from q on until one has a depth of limit or less. Behind a mapping of depth 1,
// nodes of depth 2, 3, 2, 1 lose the first three. Erasing puts the next node at q, so q moves only
// past a submap that is kept.
void Treemap::flush_walk(Mapdb_frame *f, Position q, int limit, bool own, Mword start, Mword end)
{
  for (bool first = true; Mapping *n = *q; first = false)
    {
      Mem_space *child_space = n->space();
      assert(child_space || n->is_submap());
      if (n->is_submap())
        {
          Treemap *t = n->submap();
          // The submap of a mapping that stays loses only the given range, unless that covers all
          // of it.
          if (first && own && !(start == 0 && end >= t->pages()))
            {
              flush_range(n, start, end);
              q = &n->_next;
              continue;
            }
          // The submap of a mapping that goes, or one covered whole.
          Mem_space *o = t->_owner_id;
          free_submap(t);
          Mapping_tree::erase(f, o->ram_quota(), q);
          continue;
        }
      if (int(n->depth()) <= limit)
        break;
      Mapping_tree::erase(f, child_space->ram_quota(), q);
    }
}

void Treemap::flush_range(Mapping *sub_node, Mword start, Mword end)
{
  Treemap *t = sub_node->submap();
  Mword const ss = t->_page_shift;
  for (Mword j = start >> ss; j < t->_key_end && (j << ss) < end; ++j)
    {
      Mapdb_frame *sf = &t->_physs[j];
      if (!sf->has_mappings())
        continue;
      // With 512 pages to a frame, the range 500 to 1100 clears 500 to 512 in frame 0, all of
      // frame 1, and 0 to 76 in frame 2.
      Mword const fs = j << ss, fe = fs + (Mword(1) << ss);
      bool const acq = sf->acquire();
      if (start <= fs && end >= fe)
        empty_frame(sf, t->_owner_id);
      else
        t->flush(sf, nullptr, false, max(start, fs) - fs, min(end, fe) - fs);
      sf->release(acq);
    }
}
