// A memory map: a balanced (AVL) search tree of non-overlapping ranges of
// whole pages. Each range has an owner (0 free, 4 the root task, 12 and
// above the clients of gates from the root pager's factory) and a kind,
// the rights it may be mapped with (R 4, W 2, X 1). Owner 2 means
// reserved: such ranges are not stored, so reserved memory is absent.
#pragma once

#include <stdint.h>

class Node_slab;

class Mem_map
{
public:
  enum : uint32_t
  {
    Page_mask = 0xfffff000,
    Owner_mask = 0xfff,
    Owner_free = 0,
    Owner_reserved = 2,
    Owner_root_task = 4,
  };

  // {start page | owner, last byte, kind}.
  struct Range
  {
    uint32_t start;
    uint32_t end;
    uint32_t kind;

    constexpr uint32_t start_page() const { return start & Page_mask; }
    constexpr uint32_t owner() const { return start & Owner_mask; }
    constexpr bool empty() const { return end < start_page(); }
  };

  struct Node
  {
    Node *left;                  // lower addresses
    Node *right;
    uint32_t balance;            // low byte: 0 left higher, 1 right higher, 2 even
    Range r;
  };

  enum Balance : uint8_t { Left_high = 0, Right_high = 1, Even = 2 };

  // ram: the map that morecore feeds the slab from (null: none).
  constexpr Mem_map(Node_slab *slab, Mem_map *ram) : _slab(slab), _ram(ram) {}

  // The node that holds the range wholly; with partial, the first one
  // that overlaps it. Null when none or when the range is empty.
  Range *find(Range const &r, bool partial = false);

  // Gives a range inside the node the range's owner and kind.
  bool assign(Range *node, Range const &r);
  // Enters a range that overlaps no node, merging it with neighbours of
  // the same owner and kind. Fails on an overlap and without memory.
  bool insert(Range r);
  // Enters a range after absorbing every node it overlaps.
  bool add_free(Range r);
  // Gives an arbitrary range an owner and kind; fails where another
  // client owns memory in it.
  bool set_range(Range r);
  // The start page, or -1 when the range is not inside one node that is
  // free or the range owner's.
  uint32_t alloc_range(Range const &r);
  // As alloc_range, but the rights in r.kind must all be in the node's
  // kind; *kind gets the node's kind, which the claimed range keeps.
  bool claim(Range r, uint32_t *kind);
  // The lowest free block of size bytes aligned to size, given to owner
  // with kind 7; -1 when none.
  uint32_t alloc_any(uint32_t size, uint32_t owner);

  void dump() const;

  // In address order; the visitor answers false to stop.
  template<typename F> void for_each(F f) const { walk(_root, f); }
  Node *root() const { return _root; }
  Node_slab *slab() const { return _slab; }
  // The node an assign is working on: morecore leaves it alone.
  Range const *busy() const { return _busy; }

  // Removes a node from the tree (it stays allocated); false when it is
  // not in the tree.
  bool remove(Range *node);

private:
  template<typename F> static bool walk(Node *n, F &f)
  {
    if (!n)
      return true;
    return walk(n->left, f) && f(n->r) && walk(n->right, f);
  }

  static Node *node_of(Range *r);
  static Balance bal(Node const *n) { return Balance(n->balance & 0xff); }
  static void set_bal(Node *n, Balance b) { n->balance = (n->balance & ~0xffU) | b; }

  static bool avl_insert(Node **p, Node *n, bool *overlap);
  static bool avl_remove(Node **p, Node *n, bool *found);
  static bool detach_min(Node **p, Node **out);
  static bool left_grew(Node **p);
  static bool right_grew(Node **p);
  static bool left_shrank(Node **p);
  static bool right_shrank(Node **p);
  static bool rotate_left_heavy(Node **p);
  static bool rotate_right_heavy(Node **p);

  void remove_and_free(Range *node, unsigned line);
  [[noreturn]] void bug(unsigned line) const;

  Node *_root = nullptr;
  Range const *_busy = nullptr;
  Node_slab *_slab;
  Mem_map *_ram;
};

void print_mem_range(Mem_map::Range const &r);
