// A tree map: the frames of one page size over a range of physical pages,
// each with its mapping tree. A frame's tree may hold submap nodes, each
// leading to a tree map of the next smaller page size over that frame.
#pragma once

#include "mapping_tree.h"
#include "types.h"

class Mem_space;

class Treemap
{
public:
  typedef Mapping_tree::Position Position;

  // Where a mapping was found: its position in a frame's list (null for
  // the owner), the tree map and the frame, which stays locked.
  struct Frame
  {
    Position pos = nullptr;
    Treemap *tm = nullptr;
    Mapdb_frame *frame = nullptr;
    bool acquired = false;             // this record releases the lock
    Mapping *m = nullptr;              // the designated node

    Mapping *mapping() const { return m; }
    bool is_owner() const { return !m; }
    void release()
    {
      if (frame)
        frame->release(acquired);
      frame = nullptr;
      acquired = false;
    }
    // The position again after nodes before the mapping went.
    void refresh();
  };

  enum : Mword { Size = 7 * sizeof(Mword) };

  // Frames of 2^levels[0] pages over 2^outer_shift pages, charged to the
  // owner's quota; null when refused.
  static Treemap *create(Mword outer_shift, Mem_space *owner, Mword base, Mword const *levels,
                         Mword n);

  // key: page number relative to this map. On success the frame that
  // holds the mapping is locked in out.
  bool lookup(Mword key, Mem_space *search_space, Mword vpage, Frame *out);

  // A mapping of size pages of space at vpage under the parent in frame
  // (of this map), through submaps (owned by sub_owner) for smaller sizes.
  Mapping *insert(Mapdb_frame *frame, Position parent, Mem_space *sub_owner, Mword base,
                  Mem_space *space, Mword vpage, Mword key, Mword size);

  // Moves the designated mapping, with its own submap, to another space
  // and address; false when the new space's quota refuses.
  bool grant(Mapdb_frame *frame, Position p, Mem_space *new_space, Mword new_vpage);

  // Removes the subtree of the mapping at p (and the mapping itself with
  // with_self); its own submap only over the pages [start, end) of the
  // frame.
  void flush(Mapdb_frame *frame, Position p, bool with_self, Mword start, Mword end);

  static void free_frames(Mapdb_frame *frames, Mword count, Mem_space *owner);
  // What the map and its owner's submaps at the heads of its frames were
  // charged.
  static Mword mem_size(Treemap const *t);
  // base: the owner's virtual page (4 KB) of the first frame.
  void set_owner(Mem_space *owner, Mword base);

  // The record cache; once, before the first map.
  static void init();

  Mword key_end() const { return _key_end; }
  Mem_space *owner() const { return _owner_id; }
  Mword base() const { return _page_offset; }
  Mword page_shift() const { return _page_shift; }
  Mword sub_shifts_num() const { return _sub_shifts_num; }
  // Pages in this map's whole range.
  Mword pages() const { return _key_end << _page_shift; }
  Mword frame_pages() const { return Mword(1) << _page_shift; }
  Mapdb_frame *frame(Mword i) { return &_physs[i]; }
  Mword trunc_to_page(Mword key) const { return key >> _page_shift; }

private:
  static Mword array_size(Mword count);
  // Frees a submap whole: its frames, the record and the charge.
  static void free_submap(Treemap *t);
  // Removes every node and submap of a frame.
  static void empty_frame(Mapdb_frame *f, Mem_space *owner);
  // The walk of flush from q: erases mapping nodes deeper than limit; the
  // submap at q itself when own is set is flushed over [start, end).
  void flush_walk(Mapdb_frame *f, Position q, int limit, bool own, Mword start, Mword end);
  void flush_range(Mapping *sub_node, Mword start, Mword end);

  Mword _key_end;
  Mem_space *_owner_id;
  Mword _page_offset;
  Mword _page_shift;
  Mapdb_frame *_physs;
  Mword const *_sub_shifts;
  Mword _sub_shifts_num;
};

static_assert(sizeof(Treemap) == Treemap::Size, "a tree map record is seven words");
