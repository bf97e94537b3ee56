#include "mapdb.h"

#include <stdio.h>

#include "kassert.h"
#include "mapping_tree.h"

constinit Mapdb Mapdb::_mem;

namespace {

typedef Mapping_tree::Position Position;

// The frames that lead to one mapping: per level the frame searched and
// the position of the submap node followed or, last, of the mapping.
struct Path
{
  struct Step
  {
    Treemap *tm;
    Mapdb_frame *frame;
    bool acquired;
    Position pos;
  };
  Step s[Mapdb::Max_num_page_sizes];
  unsigned n = 0;

  Step &last() { return s[n - 1]; }
};

// Searches the locked frame f of tm (step lv of p) and, through its
// submaps, the smaller frames; found: every frame on the way stays locked.
bool find_in(Treemap *tm, Mapdb_frame *f, Mword key, Mem_space *space, Mword vpage, Path *p,
             unsigned lv)
{
  Mword const page = vpage >> tm->page_shift();
  Mword const sub_key = key & (tm->frame_pages() - 1);
  for (Position q = &f->head; Mapping *m = *q; q = &m->_next)
    {
      Mem_space *child_space = m->space();
      assert(child_space || m->is_submap());
      if (m->is_submap())
        {
          Treemap *t = m->submap();
          Mapdb_frame *sf = t->frame(t->trunc_to_page(sub_key));
          p->s[lv].pos = q;
          p->s[lv + 1] = Path::Step{t, sf, sf->acquire(), nullptr};
          if (find_in(t, sf, sub_key, space, vpage, p, lv + 1))
            return true;
          sf->release(p->s[lv + 1].acquired);
        }
      else if (child_space == space && m->page() == page)
        {
          p->s[lv].pos = q;
          p->n = lv + 1;
          return true;
        }
    }
  return false;
}

// Whether x comes inside the subtree of the node at anc in one list (the
// owner's subtree is the whole list).
bool in_subtree(Mapdb_frame *f, Position anc, Position x)
{
  if (!anc)
    return true;
  int const d = (*anc)->depth();
  for (Position q = &(*anc)->_next; Mapping *m = *q; q = &m->_next)
    {
      if (q == x)
        return true;
      if (!m->is_submap() && int(m->depth()) <= d)
        return false;
    }
  (void)f;
  return false;
}

bool same_prefix(Path const &a, Path const &b, unsigned n)
{
  for (unsigned i = 0; i < n; ++i)
    if (a.s[i].frame != b.s[i].frame || a.s[i].pos != b.s[i].pos)
      return false;
  return true;
}

int relation(Path &src, Path &dst)
{
  unsigned const ks = src.n - 1, kd = dst.n - 1;
  if (ks == kd && same_prefix(src, dst, src.n))
    return 2;

  // The source inside the destination's subtree, or inside a submap of it.
  if (ks >= kd && same_prefix(src, dst, kd) && src.s[kd].frame == dst.s[kd].frame
      && in_subtree(dst.s[kd].frame, dst.s[kd].pos, src.s[kd].pos))
    return 2;

  // The destination a direct child of the source.
  if (kd >= ks && same_prefix(src, dst, ks) && src.s[ks].frame == dst.s[ks].frame)
    {
      Position const sp = src.s[ks].pos;
      Position const dp = dst.s[ks].pos;
      Mapdb_frame *f = src.s[ks].frame;
      int const sd = Mapping_tree::depth(sp);
      if (kd == ks)
        return int((*dp)->depth()) == sd + 1 && in_subtree(f, sp, dp) ? 0 : 1;
      // Through the source's own submap, then only through submaps at
      // the heads of frames (the owner's), to a depth-0 node.
      if (dp != (sp ? &(*sp)->_next : &f->head))
        return 1;
      for (unsigned t = ks + 1; t < kd; ++t)
        if (dst.s[t].pos != &dst.s[t].frame->head)
          return 1;
      return (*dst.s[kd].pos)->depth() == 0 ? 0 : 1;
    }
  return 1;
}

Treemap::Frame record(Path::Step const &s, bool acquired)
{ return Treemap::Frame{s.pos, s.tm, s.frame, acquired, Mapping_tree::node(s.pos)}; }

}

unsigned Mapdb::build_levels(Mem_space::Page_sizes const &sizes, Mword *levels)
{
  unsigned cur = 32, i = 0, idx = 0;
  for (;;)
    {
      unsigned const next = i < sizes.count() ? sizes[i] : 12;
      unsigned shift;
      if (next >= cur)
        {
          shift = next;
          ++i;
        }
      else if (cur - next > 12)
        shift = cur - 12;
      else
        {
          shift = next;
          ++i;
        }
      assert(idx < Max_num_page_sizes);
      printf("MDB: use page size: %u\n", shift);
      levels[idx++] = shift > 12 ? shift - 12 : 0;
      if (shift <= 12)
        return idx;
      cur = shift;
    }
}

void Mapdb::init(Mem_space *root)
{
  assert(!_constructed);
  Mem_space::finish_page_sizes();
  unsigned const n = build_levels(Mem_space::page_sizes(), _levels);
  Mapping_tree::init();
  Treemap::init();
  _treemap = Treemap::create(Outer_shift, root, 0, _levels, n);
  assert(_treemap);
  _constructed = true;
}

int Mapdb::lookup_src_and_dst(Mem_space *src, Mword src_k, Mword src_vpage, Mem_space *dst,
                              Mword dst_k, Mword dst_vpage, Frame *src_frame, Frame *dst_frame)
{
  assert(!src_frame->frame);
  assert(!dst_frame->frame);
  Treemap *tm = _treemap;
  Mword const _key_end = tm->key_end();
  Mword const si = tm->trunc_to_page(src_k), di = tm->trunc_to_page(dst_k);
  {
    Mword const src_k = si, dst_k = di;
    assert(src_k < _key_end);
    assert(dst_k < _key_end);
  }

  if (si != di)
    {
      // One global order, whatever the roles: the lower frame first.
      bool ok;
      if (si < di)
        ok = tm->lookup(src_k, src, src_vpage, src_frame)
             && tm->lookup(dst_k, dst, dst_vpage, dst_frame);
      else
        ok = tm->lookup(dst_k, dst, dst_vpage, dst_frame)
             && tm->lookup(src_k, src, src_vpage, src_frame);
      if (!ok)
        {
          src_frame->release();
          dst_frame->release();
          *src_frame = Frame();
          *dst_frame = Frame();
          return -1;
        }
      return 1;
    }

  Mapdb_frame *f = tm->frame(si);
  bool const acq = f->acquire();
  Path sp, dp;
  sp.s[0] = Path::Step{tm, f, acq, nullptr};
  dp.s[0] = Path::Step{tm, f, false, nullptr};
  bool found_src;
  if (src->is_identity_space())
    {
      assert(src == tm->owner());
      sp.n = 1;
      found_src = true;
    }
  else
    found_src = find_in(tm, f, src_k, src, src_vpage, &sp, 0);
  bool const found_dst = found_src && find_in(tm, f, dst_k, dst, dst_vpage, &dp, 0);

  if (!found_dst)
    {
      for (unsigned i = sp.n; i-- > 0;)
        sp.s[i].frame->release(sp.s[i].acquired);
      if (!found_src)
        f->release(acq);
      *src_frame = Frame();
      *dst_frame = Frame();
      return -1;
    }

  int const r = relation(sp, dp);

  // Keep only the frames that hold the two mappings, each locked once.
  Mapdb_frame *const keep_s = sp.last().frame, *const keep_d = dp.last().frame;
  bool held_s = false, held_d = false;
  Path *const paths[] = {&sp, &dp};
  for (Path *p : paths)
    for (unsigned i = 0; i < p->n; ++i)
      {
        Path::Step &s = p->s[i];
        if (!s.acquired)
          continue;
        if (s.frame == keep_s)
          held_s = true;
        else if (s.frame == keep_d)
          held_d = true;
        else
          s.frame->release(true);
      }
  *src_frame = record(sp.last(), held_s);
  *dst_frame = record(dp.last(), held_d);

  if (r == 2 && keep_s != keep_d)
    {
      // That submap goes with the destination's subtree.
      src_frame->release();
      *src_frame = Frame();
    }
  return r;
}
