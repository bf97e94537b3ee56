// One node of a mapping tree: a mapping of one frame in one space, or the
// link to a submap that divides the frame of the mapping before it into
// smaller frames.
#pragma once

#include "types.h"

class Mem_space;
class Treemap;

class Mapping
{
public:
  enum : unsigned { Max_depth = 255 };

  Mapping *next() const { return _next; }
  Mem_space *space() const { return _space; }

  bool is_submap() const { return !_space && _data; }
  // Neither a mapping nor a submap: a broken list.
  bool is_invalid() const { return !_space && !_data; }
  Treemap *submap() const { return _space ? nullptr : reinterpret_cast<Treemap *>(_data); }

  unsigned depth() const { return _data & 0xff; }
  // The virtual page in frames of the tree map that holds the node.
  Mword page() const { return _data >> 8; }

  void set_space(Mem_space *s) { _space = s; }
  void set_page(Mword p) { _data = (p << 8) | depth(); }
  void set_depth(unsigned d) { _data = (_data & ~Mword(0xff)) | d; }
  void set_submap(Treemap *t)
  {
    _space = nullptr;
    _data = reinterpret_cast<Mword>(t);
  }

  Mapping *_next;
  Mem_space *_space;
  Mword _data;                         // page << 8 | depth, or the submap
};

static_assert(sizeof(Mapping) == 3 * sizeof(Mword), "a node is three words");
