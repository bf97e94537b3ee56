/*
 * Keeps address ranges in a height-balanced tree and gives them to owners by splitting, merging
 * and removing nodes. Operations look a node up with find, change it through assign or directly,
 * and enter new ranges through insert, which takes nodes from the slab and can call
 * tessel0_morecore, itself a user of the RAM map. Since insert merges and assign may free the node
 * it is given, a Range pointer must not be used after a call that changes the map. A bound edited
 * in place must keep the node between its neighbours, because the tree order depends on it.
 */
#include "mem_map.h"

#include <stddef.h>

#include "basic_ostream.h"
#include "fatal.h"
#include "morecore.h"
#include "node_slab.h"

typedef Mem_map::Node Node;
typedef Mem_map::Range Range;

namespace {

enum : uint32_t { Page = 0x1000 };

// [a, b] overlaps the node when neither lies wholly beyond the other.
inline bool overlaps(Range const &n, uint32_t first, uint32_t last)
{ return !(n.end < first || n.start_page() > last); }

}

Node *Mem_map::node_of(Range *r)
{ return reinterpret_cast<Node *>(reinterpret_cast<char *>(r) - offsetof(Node, r)); }

// ------------------------------------------------------------ AVL core

bool Mem_map::rotate_right_heavy(Node **p)
{
  // Runs when the right side is two levels higher. If the right child leans left, a single
  // rotation would only move the excess to the other side, so its left child rl comes up instead.
  // True means that the subtree is now lower than before the rotation.
  Node *t = *p, *r = t->right;
  if (bal(r) == Left_high)
    {
      Node *rl = r->left;
      r->left = rl->right;
      t->right = rl->left;
      rl->left = t;
      rl->right = r;
      // rl's two subtrees went to t and r: if rl leaned right, t got the shorter left one and now
      // leans left.
      set_bal(t, bal(rl) == Right_high ? Left_high : Even);
      set_bal(r, bal(rl) == Left_high ? Right_high : Even);
      set_bal(rl, Even);
      *p = rl;
      return true;
    }
  t->right = r->left;
  r->left = t;
  *p = r;
  if (bal(r) == Right_high)
    {
      set_bal(t, Even);
      set_bal(r, Even);
      return true;
    }
  // Only after a removal: the height stays.
  set_bal(t, Right_high);
  set_bal(r, Left_high);
  return false;
}

bool Mem_map::rotate_left_heavy(Node **p)
{
  Node *t = *p, *l = t->left;
  if (bal(l) == Right_high)
    {
      Node *lr = l->right;
      l->right = lr->left;
      t->left = lr->right;
      lr->right = t;
      lr->left = l;
      set_bal(t, bal(lr) == Left_high ? Right_high : Even);
      set_bal(l, bal(lr) == Right_high ? Left_high : Even);
      set_bal(lr, Even);
      *p = lr;
      return true;
    }
  t->left = l->right;
  l->right = t;
  *p = l;
  if (bal(l) == Left_high)
    {
      set_bal(t, Even);
      set_bal(l, Even);
      return true;
    }
  set_bal(t, Left_high);
  set_bal(l, Right_high);
  return false;
}

// Called after the left subtree has grown by one level; the result tells the parent whether this
// subtree grew too. A rotation takes the extra level back, so the climb ends there.
bool Mem_map::left_grew(Node **p)
{
  switch (bal(*p))
    {
    case Right_high: set_bal(*p, Even); return false;
    case Even: set_bal(*p, Left_high); return true;
    default: rotate_left_heavy(p); return false;
    }
}

bool Mem_map::right_grew(Node **p)
{
  switch (bal(*p))
    {
    case Left_high: set_bal(*p, Even); return false;
    case Even: set_bal(*p, Right_high); return true;
    default: rotate_right_heavy(p); return false;
    }
}

bool Mem_map::left_shrank(Node **p)
{
  switch (bal(*p))
    {
    case Left_high: set_bal(*p, Even); return true;
    case Even: set_bal(*p, Right_high); return false;
    default: return rotate_right_heavy(p);
    }
}

bool Mem_map::right_shrank(Node **p)
{
  switch (bal(*p))
    {
    case Right_high: set_bal(*p, Even); return true;
    case Even: set_bal(*p, Left_high); return false;
    default: return rotate_left_heavy(p);
    }
}

// True when the subtree grew.
bool Mem_map::avl_insert(Node **p, Node *n, bool *overlap)
{
  Node *t = *p;
  if (!t)
    {
      n->left = n->right = nullptr;
      set_bal(n, Even);
      *p = n;
      return true;
    }
  // The && rebalances on the way back up only while the level below reports a change of height.
  if (t->r.end < n->r.start_page())
    return avl_insert(&t->right, n, overlap) && right_grew(p);
  if (t->r.start_page() > n->r.end)
    return avl_insert(&t->left, n, overlap) && left_grew(p);
  *overlap = true;
  return false;
}

// Unlinks the lowest node of the subtree; true when the subtree shrank.
bool Mem_map::detach_min(Node **p, Node **out)
{
  Node *t = *p;
  if (!t->left)
    {
      *out = t;
      *p = t->right;
      return true;
    }
  return detach_min(&t->left, out) && left_shrank(p);
}

// True when the subtree shrank.
bool Mem_map::avl_remove(Node **p, Node *n, bool *found)
{
  Node *t = *p;
  if (!t)
    return false;
  if (t == n)
    {
      *found = true;
      if (!t->left || !t->right)
        {
          *p = t->left ? t->left : t->right;
          return true;
        }
      // The successor takes the node's place; nodes keep their identity.
      Node *s;
      // t->right is read after this call, which may have rotated that subtree or, when s is the
      // right child itself, put s's own right subtree there.
      bool const shrank = detach_min(&t->right, &s);
      s->left = t->left;
      s->right = t->right;
      set_bal(s, bal(t));
      *p = s;
      return shrank && right_shrank(p);
    }
  if (n->r.start_page() < t->r.start_page())
    return avl_remove(&t->left, n, found) && left_shrank(p);
  return avl_remove(&t->right, n, found) && right_shrank(p);
}

bool Mem_map::remove(Range *r)
{
  bool found = false;
  avl_remove(&_root, node_of(r), &found);
  return found;
}

void Mem_map::bug(unsigned line) const
{
  Zv::cout << "err=" << -2 << " dump:\n";
  dump();
  tessel0_assert_fail("!\"BUG\"", __FILE__, line, "Mem_map");
}

void Mem_map::remove_and_free(Range *r, unsigned line)
{
  if (!remove(r))
    bug(line);
  _slab->free(node_of(r));
}

// ------------------------------------------------------------ operations

Range *Mem_map::find(Range const &r, bool partial)
{
  if (r.empty())
    return nullptr;
  // Stored ranges never overlap, so one path down from the root suffices. With partial the hit is
  // the first one on that path, not necessarily the lowest.
  uint32_t const first = r.start_page();
  for (Node *n = _root; n;)
    {
      if (n->r.end < first)
        n = n->right;
      else if (n->r.start_page() > r.end)
        n = n->left;
      else if (partial || (n->r.start_page() <= first && r.end <= n->r.end))
        return &n->r;
      else
        return nullptr;
    }
  return nullptr;
}

bool Mem_map::insert(Range r)
{
  if (r.empty())
    return false;
  // An overlap is refused before anything changes: merging first would
  // lose the neighbours absorbed so far.
  if (find(r, true))
    return false;

  uint32_t const owner = r.owner();
  // r overlaps nothing, so a probe widened by one page can hit only the node next to it: with
  // equal owner and kind, 0x3000-0x3fff takes in 0x1000-0x2fff and becomes 0x1000-0x3fff. Page 0
  // has no lower neighbour, and the subtraction would wrap.
  if (r.start_page())
    if (Range *l = find(Range{r.start_page() - Page, r.end, 0}, true))
      if (l->owner() == owner && l->kind == r.kind)
        {
          r.start = l->start;
          remove_and_free(l, __LINE__);
        }
  if (r.end != ~0U)
    if (Range *h = find(Range{r.start, r.end + 1, 0}, true))
      if (h->owner() == owner && h->kind == r.kind)
        {
          r.end = h->end;
          remove_and_free(h, __LINE__);
        }

  // A reserved range takes no node and so needs no slab memory; morecore relies on this.
  if (owner == Owner_reserved)
    return true;

  Node *n = _slab->alloc();
  if (!n && _ram && tessel0_morecore(_ram))
    n = _slab->alloc();
  if (!n)
    {
      Zv::cout << "TESSEL0: Out of memory\n";
      return false;
    }

  n->r = r;
  bool overlap = false;
  avl_insert(&_root, n, &overlap);
  if (overlap)
    {
      _slab->free(n);
      return false;
    }
  return true;
}

bool Mem_map::assign(Range *node, Range const &r)
{
  if (r.empty())
    return false;
  if (node->owner() != Owner_free && node->owner() != r.owner())
    return false;
  if (node->owner() == r.owner() && node->kind == r.kind)
    return true;

  Range const old = *node;
  if (r.start_page() < old.start_page() || r.end > old.end)
    return false;

  // Inserts below may feed the slab from the RAM map: not from this node,
  // which must stay as it is to be restored.
  struct Busy
  {
    Busy(Mem_map *m, Range const *n) : m(m), prev(m->_busy) { m->_busy = n; }
    ~Busy() { m->_busy = prev; }
    Mem_map *m;
    Range const *prev;
  } busy(this, node);
  if (r.start_page() == old.start_page() && r.end == old.end)
    {
      // The node must leave the tree first, or insert would refuse r as an overlap; from here on
      // only the copy in old may be used.
      remove_and_free(node, __LINE__);
      if (insert(r))
        return true;
      insert(old);
      return false;
    }

  if (r.start_page() == old.start_page())
    {
      node->start = (r.end + 1) | old.owner();
      if (insert(r))
        return true;
      *node = old;
      return false;
    }

  // r starts inside the node, which keeps the part before it; what lies behind r becomes a node of
  // its own. With 0x1000-0x5fff and r 0x3000-0x3fff, the node now ends at 0x2fff and the tail is
  // 0x4000-0x5fff.
  node->end = r.start_page() - 1;
  bool tail = false;
  if (r.end < old.end)
    {
      if (!insert(Range{(r.end + 1) | old.owner(), old.end, old.kind}))
        {
          *node = old;
          return false;
        }
      tail = true;
    }
  if (insert(r))
    return true;

  // Take the tail out again before the node grows back over it (it may
  // have merged with the next node).
  if (tail)
    if (Range *t = find(Range{r.end + 1, r.end + 1, 0}, true))
      {
        if (t->end > old.end)
          t->start = (old.end + 1) | t->owner();
        else
          remove_and_free(t, __LINE__);
      }
  *node = old;
  return false;
}

bool Mem_map::add_free(Range r)
{
  if (r.empty())
    return true;
  // Each overlapped node goes, whatever its owner or kind, and r grows to cover it whole:
  // 0x2000-0x4fff over 0x1000-0x2fff becomes 0x1000-0x4fff.
  while (Range *n = find(r, true))
    {
      if (n->start_page() < r.start_page())
        r.start = n->start_page() | r.owner();
      if (n->end > r.end)
        r.end = n->end;
      remove_and_free(n, __LINE__);
    }
  return insert(r);
}

bool Mem_map::set_range(Range r)
{
  // Each pass deals with one overlapping node, removing it or trimming either it or r, until r
  // overlaps nothing and can be inserted, or lies inside one node. Changes from earlier passes
  // stay when a later one fails.
  for (;;)
    {
      if (r.empty())
        return false;
      Range *n = find(r, true);
      if (!n)
        return insert(r);

      uint32_t const rs = r.start_page(), ns = n->start_page();
      bool const n_inside = rs <= ns && n->end <= r.end;
      bool const r_inside = ns <= rs && r.end <= n->end;

      if (n->owner() != Owner_free)
        {
          if (n->owner() != r.owner())
            return false;
          if (r_inside)
            return true;
          // A node of the same owner that reaches out on one side stays with its kind, and r loses
          // the shared part: node 0x1000-0x2fff turns r 0x2000-0x4fff into 0x3000-0x4fff.
          if (n_inside)
            remove_and_free(n, __LINE__);
          else if (ns <= rs)
            r.start = (n->end + 1) | r.owner();
          else
            r.end = ns - 1;
          continue;
        }

      if (rs == ns && r.end == n->end)
        {
          if (r.owner() == Owner_free && r.kind == n->kind)
            return true;
          remove_and_free(n, __LINE__);
          return insert(r);
        }
      if (n_inside)
        remove_and_free(n, __LINE__);
      else if (r_inside)
        return r.owner() == Owner_free ? true : assign(n, r);
      else if (ns > rs)
        n->start = (r.end + 1) | n->owner();
      else
        n->end = rs - 1;
    }
}

uint32_t Mem_map::alloc_range(Range const &r)
{
  Range *n = find(r);
  if (!n || !assign(n, r))
    return ~0U;
  return r.start_page();
}

bool Mem_map::claim(Range r, uint32_t *kind)
{
  Range *n = find(r);
  if (!n || (r.kind & ~n->kind))
    return false;
  *kind = n->kind;
  // With equal kinds, assign returns at once for a client's claim inside its own node and splits
  // nothing.
  r.kind = n->kind;
  return assign(n, r);
}

uint32_t Mem_map::alloc_any(uint32_t size, uint32_t owner)
{
  if (!size || (size & (size - 1)))
    return ~0U;
  Range *found = nullptr;
  uint32_t addr = 0;
  for_each([&](Range &n) {
    if (n.owner() != Owner_free)
      return true;
    // In 64 bits, since rounding up can pass the top: 0xfffff000 aligned to 0x2000 gives
    // 0x100000000, which is refused below instead of wrapping to 0.
    uint64_t const a = (uint64_t(n.start_page()) + size - 1) & ~uint64_t(size - 1);
    if (a > 0xffffffffULL || a >= n.end || n.end - a < size - 1)
      return true;
    found = &n;
    addr = uint32_t(a);
    return false;
  });
  // Done after the walk, because assign can relink or free the nodes being walked.
  if (!found || !assign(found, Range{addr | owner, addr + size - 1, 7}))
    return ~0U;
  return addr;
}

void Mem_map::dump() const
{
  for_each([](Range const &r) {
    print_mem_range(r);
    Zv::cout << "\n";
    return true;
  });
}

void print_mem_range(Range const &r)
{
  Zv::cout << "[" << r.owner() << ":" << (r.kind & 4 ? "R" : "-") << (r.kind & 2 ? "W" : "-")
           << (r.kind & 1 ? "X" : "-") << ":" << Zv::formatted(r.start_page(), 16, 0) << ";"
           << Zv::formatted(r.end, 16, 0) << "]";
}
