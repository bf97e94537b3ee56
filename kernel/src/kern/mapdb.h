// The mapping database: for every physical page, who received it from
// whom. One tree per frame, rooted in the root memory space, in which all
// physical memory is implicitly mapped; smaller pages live in submaps.
#pragma once

#include "mem_space.h"
#include "treemap.h"
#include "types.h"

class Mapdb
{
public:
  typedef Treemap::Frame Frame;
  enum : unsigned { Max_num_page_sizes = 7 };
  // The top tree map covers the 32-bit physical address space in pages.
  enum : Mword { Outer_shift = 20 };

  constexpr Mapdb() = default;

  // Start-up, once, after the page sizes are registered and the caches
  // can be built (after Kmem_slab::init): the level table, the top tree
  // map over the root space.
  void init(Mem_space *root);
  // The level table from a list of page orders (largest first): the
  // number of levels; prints each level's page size.
  static unsigned build_levels(Mem_space::Page_sizes const &sizes, Mword *levels);

  bool constructed() const { return _constructed; }
  Treemap *treemap() const { return _treemap; }
  bool valid_address(Mword pfn) const { return pfn < _treemap->pages(); }

  // The mapping that space holds at vpage for the physical page key.
  bool lookup(Mem_space *space, Mword key, Mword vpage, Frame *out)
  { return _treemap->lookup(key, space, vpage, out); }

  // Both mappings, their frames locked in address order: -1 either is
  // missing (nothing held); 0 the destination is a direct child of the
  // source; 2 the source lies in the destination's subtree (or is it);
  // else 1.
  int lookup_src_and_dst(Mem_space *src, Mword src_k, Mword src_vpage, Mem_space *dst,
                         Mword dst_k, Mword dst_vpage, Frame *src_frame, Frame *dst_frame);

  // The memory mapping database of the kernel.
  static Mapdb *mem() { return &_mem; }

private:
  Treemap *_treemap = nullptr;
  bool _constructed = false;
  Mword _levels[Max_num_page_sizes] = {};

  static Mapdb _mem;
};
