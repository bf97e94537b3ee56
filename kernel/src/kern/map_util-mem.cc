// Map, grant and unmap of memory between memory spaces, recorded in the
// mapping database.

#include <stdio.h>

#include "config.h"
#include "kassert.h"
#include "map_util.h"
#include "mapdb.h"
#include "mem_space.h"
#include "tlb_flush_batch.h"

namespace {

typedef Mem_space::Vpage Vpage;
typedef Treemap::Position Position;

enum : Mword { Page_shift = Config::PAGE_SHIFT };

// The order must be at least Page_shift; order 20 gives 256 pages.
constexpr Mword pages(unsigned order) { return Mword(1) << (order - Page_shift); }
// A shift by the full word width is undefined, so 32 bits and more are answered apart.
constexpr Mword lsb_mask(unsigned bits) { return bits >= 32 ? ~Mword(0) : (Mword(1) << bits) - 1; }
inline Mword min(Mword a, Mword b) { return a < b ? a : b; }
inline Mword max(Mword a, Mword b) { return a > b ? a : b; }

// Takes rights from every space that a walk meets.
struct Walk
{
  Tlb_flush_batch *batch;
  Unsigned8 rights;
  // Set when the rights taken include R, so that entries vanish instead of shrinking.
  bool full_flush;
  // Union of what the v_delete() calls returned.
  Unsigned8 result = 0;

  Walk(Tlb_flush_batch *b, Unsigned8 r, bool full) : batch(b), rights(r), full_flush(full) {}

  // Nodes count pages in units of their tree map. With a page_shift() of 8, node page 3 is virtual
  // page 0x300 and the entry is of order 20.
  void del(Treemap *tm, Mapping *m)
  {
    Mem_space *child_space = m->space();
    assert(child_space);
    unsigned const order = tm->page_shift() + Page_shift;
    Vpage const v = m->page() << tm->page_shift();
    result |= child_space->v_delete(v, order, rights);
    batch->add(child_space);
    // After a full flush the entry has to be gone, and after a mere loss of rights it has to be
    // there still.
    assert(full_flush != child_space->v_lookup(v, nullptr, nullptr, nullptr));
  }

  // Every node of a frame's list, and every submap in it.
  void whole_list(Mapdb_frame *f)
  {
    for (Mapping *m = f->head; m; m = m->next())
      {
        assert(m->space() || m->is_submap());
        if (m->is_submap())
          whole_map(m->submap());
        else
          del(owner_of(f), m);
      }
  }

  void whole_map(Treemap *t)
  {
    for (Mword j = 0; j < t->key_end(); ++j)
      {
        Mapdb_frame *sf = t->frame(j);
        if (!sf->has_mappings())
          continue;
        bool const acq = sf->acquire();
        // The nodes of sf are counted in units of t, so t is made current before the list is
        // walked.
        with_map(t, [&] { whole_list(sf); });
        sf->release(acq);
      }
  }

  // The frames of t over the pages [start, end): every node in them; the
  // submap at a frame's head again by range.
  void range(Treemap *t, Mword start, Mword end)
  {
    // With frames of 256 pages (ss is 8), the range [0x180, 0x280) visits frame 1 with [0x80,
    // 0x100) of its submap and frame 2 with [0, 0x80).
    Mword const ss = t->page_shift();
    for (Mword j = start >> ss; j < t->key_end() && (j << ss) < end; ++j)
      {
        Mapdb_frame *sf = t->frame(j);
        if (!sf->has_mappings())
          continue;
        Mword const fs = j << ss, fe = fs + (Mword(1) << ss);
        bool const acq = sf->acquire();
        with_map(t, [&] {
          // A submap at the head divides the frame itself and is narrowed to the range. One
          // further on hangs below a node that is taken whole, so it goes whole too.
          for (Mapping *m = sf->head; m; m = m->next())
            {
              assert(m->space() || m->is_submap());
              if (!m->is_submap())
                del(t, m);
              else if (m == sf->head)
                range(m->submap(), max(start, fs) - fs, min(end, fe) - fs);
              else
                whole_map(m->submap());
            }
        });
        sf->release(acq);
      }
  }

  // The subtree of the mapping at p (the owner's for null): its own
  // submap over [start, end), then every deeper node.
  void subtree(Treemap *tm, Mapdb_frame *f, Position p, Mword start, Mword end)
  {
    with_map(tm, [&] {
      Mapping *m = Mapping_tree::node(p);
      int const depth = Mapping_tree::depth(p);
      Mapping *n = m ? m->next() : f->head;
      if (n && n->is_submap())
        {
          range(n->submap(), start, end);
          n = n->next();
        }
      // The list holds the tree in preorder, so the subtree ends at the first node that is no
      // deeper than p. With depths 1, 2, 3, 2, 1 a walk from the first node takes the next three
      // and stops at the last. A submap belongs to the node before it, so it is handled ahead of
      // the depth test.
      for (; n; n = n->next())
        {
          assert(n->space() || n->is_submap());
          if (n->is_submap())
            whole_map(n->submap());
          else if (int(n->depth()) <= depth)
            break;
          else
            del(tm, n);
        }
    });
  }

private:
  // The tree map whose frame list is being walked.
  Treemap *_cur = nullptr;
  // Walks nest when a submap is met, so the former map is restored for the rest of the outer list.
  template<typename F>
  void with_map(Treemap *t, F f)
  {
    Treemap *const saved = _cur;
    _cur = t;
    f();
    _cur = saved;
  }
  // The frame is not looked at: the answer holds just inside with_map().
  Treemap *owner_of(Mapdb_frame *) const { return _cur; }
};

bool aligned(Mword page, unsigned order) { return !(page & lsb_mask(order - Page_shift)); }

}

Mword Map_util::mem_map(Mem_space *from, Zv_fpage snd, Mem_space *to, Zv_fpage rcv, Mword base)
{
  if (snd.order() < Page_shift || rcv.order() < Page_shift)
    return Map_ok;
  // Every page is the root pager's already: entering one would revoke
  // whatever was derived from it.
  if (to->is_identity_space())
    return Map_failed;

  // Orders count in pages from here on. The cap at 31 keeps the shifts by so and ro below within
  // the word.
  unsigned const so = min(snd.order() - Page_shift, 31);
  unsigned const ro = min(rcv.order() - Page_shift, 31);
  Vpage s = (snd.address() >> Page_shift) & ~lsb_mask(so);
  Vpage r = (rcv.address() >> Page_shift) & ~lsb_mask(ro);
  Mword const bp = base >> Page_shift;
  Mword size;
  // The smaller window decides the size, and base picks the place in the larger one. Sending 16
  // pages into 4 with bp 0x1b gives (0x1b & 0xf) & ~3 = 8, so pages 8 to 11 go. Sending one page
  // into 16 with bp 0x23 puts it at page 3 of the window.
  if (ro < so)
    {
      s += (bp & lsb_mask(so)) & ~lsb_mask(ro);
      size = Mword(1) << ro;
    }
  else
    {
      r += (bp & ~lsb_mask(so)) & lsb_mask(ro);
      size = Mword(1) << so;
    }
  Vpage const end = r + size;
  // The root pager's mapping has no node to move.
  bool grant = (base & ZV_MAP_ITEM_GRANT) && !from->is_identity_space();

  Mapdb *mapdb = Mapdb::mem();
  // The send fpage can only narrow what the source entry has. U is added so that the masking does
  // not strip it.
  Unsigned8 const rights_mask = (snd.rights() & Page_attr::Rwx) | Page_attr::U;
  bool const override = base & 0x10;
  Tlb_flush_batch batch;
  bool processed = false;
  Mword result = Map_ok;

  Vpage const r_max = to->map_max_address(), s_max = from->map_max_address();
  while (r < r_max && s < s_max)
    {
      Mem_space::Phys_addr phys;
      unsigned s_order = 0;
      Mem_space::Attr a;
      bool const mapped = from->v_lookup(s, &phys, &s_order, &a);
      Unsigned8 const rights = a.rights & rights_mask;
      if (!mapped || !(rights & Page_attr::Rwx))
        {
          // The look-up gives the size of an empty area too, so the area is passed in one step. At
          // s 0x105 in a 1 MB area that is 0x200 - 0x105 = 0xfb pages. An entry with no usable
          // rights left is passed in the same way.
          Mword const dist = ((s & ~lsb_mask(s_order - Page_shift)) + pages(s_order)) - s;
          if (size <= dist)
            break;
          s += dist;
          r += dist;
          size -= dist;
          continue;
        }

      // With bit 0x10 set in base, bits 0x60 of base replace the memory type of the source entry.
      Unsigned8 const type = override ? Unsigned8(base & 0x60) : a.type;

      // The largest page that the sizes and alignments allow, of an order
      // not above `limit`.
      auto shrink = [&](unsigned o, unsigned limit) {
        // A grant moves the sender's whole entry, so once the page has to be made smaller it
        // becomes a map, and it stays one for the rest of the call.
        while (!(pages(o) <= size && o <= limit && aligned(s, o) && aligned(r, o)
                 && r + pages(o) <= end))
          {
            if (grant)
              {
                printf("\n\e[31mKERNEL\e[m: Warning: XXX Can't GRANT page from superpage (%p: %08lx -> %p: %08lx), demoting to MAP\n",
                       static_cast<void *>(from), (unsigned long)s, static_cast<void *>(to),
                       (unsigned long)r);
                grant = false;
              }
            o = Mem_space::fitting_page_order(o - 1);
          }
        return o;
      };
      unsigned o = shrink(Mem_space::fitting_page_order(s_order), ~0U);

      processed = true;
      // The address of page s itself inside the source entry: page 0x105 of a 1 MB entry at 0x100
      // lies 0x5000 above phys.
      Mem_space::Phys_addr const p = phys + ((s & lsb_mask(s_order - Page_shift)) << Page_shift);
      Mword const key = p >> Page_shift;
      Vpage const s_page = s & ~lsb_mask(s_order - Page_shift);
      // Before start-up builds the database nothing is recorded: the only
      // pages then are the ones the kernel itself entered.
      bool skip = !mapdb->constructed() || !mapdb->valid_address(key);

      Mem_space::Attr const attr{rights, type, a.flags};
      Mapdb::Frame sf, df;
      Mem_space::Status st = Mem_space::Insert_conflict;
      // A smallest page needs no look at the destination first (a page
      // fault's map): it goes into an empty place only, and whatever is
      // there already takes the long way below.
      bool entered = false;
      if (!skip && o == Page_shift)
        {
          skip = !mapdb->lookup(from, key, s_page, &sf);
          if (!skip)
            {
              st = to->v_insert_new(p & ~lsb_mask(o), r, o, attr);
              entered = st != Mem_space::Insert_conflict;
              if (!entered)
                {
                  // The look-ups below take the source frame themselves, so it must not still be
                  // held.
                  sf.release();
                  sf = Mapdb::Frame();
                }
            }
        }

      if (!skip && !entered)
        {
          // What the destination holds at r: an entry, or the size of the
          // empty area there.
          Mem_space::Phys_addr d_phys;
          unsigned d_order = 0;
          bool const d_mapped = to->v_lookup(r, &d_phys, &d_order, nullptr);
          // The new page is kept within the one entry or empty area found at r, so at most one
          // destination entry has to give way per round.
          o = shrink(o, d_order);
          if (!d_mapped)
            skip = !mapdb->lookup(from, key, s_page, &sf);
          else
            {
              Vpage const d_page = r & ~lsb_mask(d_order - Page_shift);
              Mword const d_key = (d_phys >> Page_shift) + (r - d_page);
              int const rel = mapdb->valid_address(d_key)
                              ? mapdb->lookup_src_and_dst(from, key, s_page, to, d_key, d_page, &sf, &df)
                              : -1;
              if (rel < 0)
                skip = true;
              else if (!grant && rel == 0 && (d_phys & ~lsb_mask(o)) == (p & ~lsb_mask(o))
                       && d_order <= o)
                ; // the same page again: the rights grow in place
              else
                {
                  // What was there goes first, with everything derived from it.
                  to->v_delete(d_page, d_order, Page_attr::Rwx | Page_attr::U);
                  batch.add(to);
                  Walk w{&batch, Unsigned8(Page_attr::Rwx | Page_attr::U), true};
                  // The walk needs the nodes to find the derived entries, so it comes before
                  // flush() drops them. The whole destination entry goes even where the new page
                  // is smaller: 4 KB sent into a 1 MB entry clears the full 1 MB.
                  w.subtree(df.tm, df.frame, df.pos, 0, df.tm->frame_pages());
                  df.tm->flush(df.frame, df.pos, true, 0, df.tm->frame_pages());
                  // Compared before df is reset. The flush has changed the frame's list, so a
                  // source in the same frame has to be refreshed before use.
                  bool const shared = df.frame == sf.frame;
                  df.release();
                  df = Mapdb::Frame();
                  if (rel == 2)
                    {
                      sf.release();
                      skip = true;
                    }
                  else if (shared)
                    sf.refresh();
                }
            }
          if (!skip)
            st = to->v_insert(p & ~lsb_mask(o), r, o, attr);
        }

      Mword const n = pages(o);
      if (!skip)
        {
          // Insert_done needs a new node in the database, while an upgraded or unchanged entry has
          // one already and just needs its space in the flush batch.
          switch (st)
            {
            case Mem_space::Insert_done:
            case Mem_space::Insert_upgraded:
            case Mem_space::Insert_unchanged:
              if (grant)
                {
                  // The node moves first, and the sender loses its entry just after that has
                  // worked. On failure the new entry is taken back and the sender keeps its own.
                  if (!sf.tm->grant(sf.frame, sf.pos, to, r))
                    {
                      to->v_delete(r, o, Page_attr::Rwx | Page_attr::U);
                      batch.add(to);
                      result = Map_failed;
                      break;
                    }
                  from->v_delete(s, o, Page_attr::Rwx | Page_attr::U);
                  batch.add(from);
                }
              else if (st == Mem_space::Insert_done)
                {
                  Mapping *src = sf.mapping();
                  // A source without a node is the owner of the tree map itself.
                  Mem_space *sub_owner = src ? src->space() : sf.tm->owner();
                  Mword const rel_key = key & (sf.tm->pages() - 1);
                  // Unmap finds derived entries through their nodes, so an entry that could not be
                  // recorded is taken back.
                  if (!sf.tm->insert(sf.frame, sf.pos, sub_owner, s_page, to, r, rel_key, n))
                    {
                      to->v_delete(r, o, Page_attr::Rwx | Page_attr::U);
                      batch.add(to);
                      result = Map_failed;
                    }
                }
              else
                batch.add(to);
              break;
            // The page is left out, and the call goes on and can still return Map_ok.
            case Mem_space::Insert_conflict:
              printf("\n\e[31mKERNEL\e[m: Warning: map (%s) skipping area (%p): %08lx -> %p: %08lx(%lx)",
                     "Mem_space", static_cast<void *>(from), (unsigned long)s,
                     static_cast<void *>(to), (unsigned long)r, (unsigned long)n);
              break;
            case Mem_space::Insert_no_memory:
              result = Map_failed;
              break;
            }
        }

      sf.release();
      df.release();
      // Pages entered in earlier rounds stay mapped.
      if (result != Map_ok)
        return result;

      s += n;
      r += n;
      size -= n;
      if (!size)
        return Map_ok;
    }

  // Reached when the send range was empty or without usable rights, or when an address limit ended
  // the loop. A page passed over for lack of a database record still counts as processed.
  if (!processed)
    {
      printf("\n\e[31mKERNEL\e[m: Warning: nothing mapped: (%s) from [%p]: %08lx size: %08lx to [%p]\n",
             "Mem_space", static_cast<void *>(from), (unsigned long)s, (unsigned long)size,
             static_cast<void *>(to));
      return Nothing_mapped;
    }
  return Map_ok;
}

Mword Map_util::mem_unmap(Mem_space *space, Zv_fpage fp, Mword mask)
{
  if (fp.order() < Page_shift)
    return 0;
  unsigned const so = min(fp.order() - Page_shift, 31);
  Vpage start = (fp.address() >> Page_shift) & ~lsb_mask(so);
  Vpage end = start + (Mword(1) << so);
  Unsigned8 const rights = fp.rights();
  // Taking R removes the mapping together with its node; taking other rights just narrows it.
  bool const full = rights & Page_attr::R;
  bool const self = mask & Unmap_self;
  // The root pager's space reads as whole 1 GB pages: widening would
  // reach far past the asked range.
  bool const ident = space->is_identity_space();

  Mapdb *mapdb = Mapdb::mem();
  Tlb_flush_batch batch;
  Walk w{&batch, rights, full};

  while (start < end && start < space->map_max_address())
    {
      Mem_space::Phys_addr phys;
      unsigned order = 0;
      bool const mapped = space->v_lookup(start, &phys, &order, nullptr);
      Vpage const pstart = start & ~lsb_mask(order - Page_shift);
      Vpage const pend = pstart + pages(order);
      if (!mapped)
        {
          start = pend;
          continue;
        }
      // The space's own entry can only be changed as a whole, so the range grows to cover it:
      // unmapping page 0x105 of a 1 MB entry at 0x100 works on pages 0x100 to 0x1ff. Without
      // Unmap_self the range stays as asked.
      if (self && !ident)
        {
          start = pstart;
          if (end < pend)
            end = pend;
        }

      Mword const key = (phys >> Page_shift) + (start - pstart);
      Mapdb::Frame f;
      if (!mapdb->constructed())
        {
          // Nothing is recorded yet (see mem_map).
          start = pend;
          continue;
        }
      assert(mapdb->valid_address(key));
      if (!mapdb->lookup(space, key, start, &f))
        {
          start = pend;
          continue;
        }

      Vpage const stop = min(end, pend);
      if (self)
        {
          if (!ident)
            w.result |= space->v_delete(pstart, order, rights);
          else
            {
              // The entries that the root pager's faults entered.
              for (Vpage v = start; v < stop;)
                {
                  unsigned eo = 0;
                  // The qualified call looks at the entries really in the page table, not at the 1
                  // GB pages that this space otherwise reports.
                  bool const e = space->Mem_space::v_lookup(v, nullptr, &eo, nullptr);
                  Vpage const es = v & ~lsb_mask(eo - Page_shift);
                  if (e)
                    w.result |= space->v_delete(es, eo, rights);
                  // An empty area is stepped over in the same way, as eo is its size then.
                  v = es + pages(eo);
                }
            }
          batch.add(space);
        }

      // The part of the range inside the frame that holds the mapping.
      Vpage const fstart = start & ~lsb_mask(f.tm->page_shift());
      // Counted from the start of the frame: with a page_shift() of 8, pages 0x105 and 0x106
      // become [5, 7).
      Mword const rs = start - fstart, re = stop - fstart;
      w.subtree(f.tm, f.frame, f.pos, rs, re);
      // After a mere loss of rights the mappings live on, and a later unmap needs their nodes to
      // find them.
      if (full)
        f.tm->flush(f.frame, f.pos, self, rs, re);
      f.release();
      start = pend;
    }

  // One run for the spaces gathered in all rounds, before the caller gets the result.
  batch.run();
  return w.result;
}
