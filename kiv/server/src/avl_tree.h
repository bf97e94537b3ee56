// An intrusive balanced (AVL) search tree. A node embeds Avl_tree_node;
// the traits give its key and compare two keys (<0, 0, >0). Keys that
// compare equal collide: a tree never holds two of them. Range keys that
// compare equal when they overlap make a tree of non-overlapping ranges
// in which a look-up finds the node that overlaps the key.
#pragma once

#include <stdint.h>

namespace cxx {

class Avl_tree_node
{
public:
  Avl_tree_node() = default;
  Avl_tree_node(Avl_tree_node const &) = delete;
  Avl_tree_node &operator = (Avl_tree_node const &) = delete;

  Avl_tree_node *left() const { return _left; }
  Avl_tree_node *right() const { return _right; }
  // -1 the left subtree is taller, 0 both are even, 1 the right.
  int balance() const { return _balance; }

private:
  template<typename, typename> friend class Avl_tree;
  Avl_tree_node *&child(int side) { return side < 0 ? _left : _right; }

  Avl_tree_node *_left = nullptr;
  Avl_tree_node *_right = nullptr;
  int8_t _balance = 0;
};

// Traits of nodes over inclusive address ranges (members start and end):
// overlapping ranges compare equal, so the tree holds ranges that never
// overlap and a look-up finds the node that overlaps the key.
template<typename Node>
struct Avl_range_traits
{
  struct Key { uint32_t start, end; };
  static Key key_of(Node const *n) { return {n->start, n->end}; }
  static int compare(Key const &a, Key const &b)
  { return a.end < b.start ? -1 : a.start > b.end ? 1 : 0; }
};

// Traits: `using Key = ...; static Key key_of(Node const *);
// static int compare(Key const &, Key const &);`
template<typename Node, typename Traits>
class Avl_tree
{
public:
  using Key = typename Traits::Key;

  // The deepest path an AVL tree of 2^32 nodes can have is 46 nodes.
  enum : unsigned { Max_depth = 48 };

  Avl_tree() = default;
  Avl_tree(Avl_tree const &) = delete;
  Avl_tree &operator = (Avl_tree const &) = delete;

  bool empty() const { return !_root; }
  Node *root() const { return cast(_root); }

  // A node whose key equals k, or null.
  Node *find(Key const &k) const
  {
    for (Avl_tree_node *n = _root; n;)
      {
        int const c = Traits::compare(k, key(n));
        if (!c)
          return cast(n);
        n = c < 0 ? n->_left : n->_right;
      }
    return nullptr;
  }

  // The first node whose key is not below k (with strict, above k).
  Node *lower_bound(Key const &k, bool strict = false) const
  {
    Avl_tree_node *best = nullptr;
    for (Avl_tree_node *n = _root; n;)
      {
        int const c = Traits::compare(key(n), k);
        if (c > 0 || (!strict && !c))
          {
            best = n;
            n = n->_left;
          }
        else
          n = n->_right;
      }
    return cast(best);
  }

  // The next node in key order.
  Node *next(Node const *n) const { return lower_bound(Traits::key_of(n), true); }
  Node *first() const
  {
    Avl_tree_node *n = _root;
    while (n && n->_left)
      n = n->_left;
    return cast(n);
  }

  // Null when n went in, else the node whose key collides (n stays out).
  Node *insert(Node *n)
  {
    Avl_tree_node **link[Max_depth];
    int8_t side[Max_depth];
    unsigned depth = 0;
    Key const k = Traits::key_of(n);
    Avl_tree_node **at = &_root;
    while (*at)
      {
        int const c = Traits::compare(k, key(*at));
        if (!c)
          return cast(*at);
        link[depth] = at;
        side[depth] = c < 0 ? -1 : 1;
        at = &(*at)->child(side[depth]);
        ++depth;
      }
    Avl_tree_node *const m = n;
    m->_left = m->_right = nullptr;
    m->_balance = 0;
    *at = m;

    // Back up while subtrees grow; one rotation ends the growth.
    while (depth--)
      {
        Avl_tree_node *a = *link[depth];
        int const s = side[depth];
        if (!a->_balance)
          a->_balance = int8_t(s);
        else if (a->_balance == -s)
          {
            a->_balance = 0;
            break;
          }
        else
          {
            *link[depth] = rotate(a, s, nullptr);
            break;
          }
      }
    return nullptr;
  }

  // Takes the node whose key equals k out of the tree: the node, or null.
  Node *remove(Key const &k)
  {
    Avl_tree_node **link[Max_depth];
    int8_t side[Max_depth];
    unsigned depth = 0;
    Avl_tree_node **at = &_root;
    for (;;)
      {
        if (!*at)
          return nullptr;
        int const c = Traits::compare(k, key(*at));
        if (!c)
          break;
        link[depth] = at;
        side[depth] = c < 0 ? -1 : 1;
        at = &(*at)->child(side[depth]);
        ++depth;
      }

    Avl_tree_node *const x = *at;
    if (!x->_left || !x->_right)
      *at = x->_left ? x->_left : x->_right;
    else
      {
        // The successor takes x's place: nodes keep their identity.
        unsigned const ix = depth;
        link[depth] = at;
        side[depth++] = 1;
        Avl_tree_node **s_at = &x->_right;
        while ((*s_at)->_left)
          {
            link[depth] = s_at;
            side[depth++] = -1;
            s_at = &(*s_at)->_left;
          }
        Avl_tree_node *const s = *s_at;
        *s_at = s->_right;
        s->_left = x->_left;
        s->_right = x->_right;
        s->_balance = x->_balance;
        *at = s;
        if (ix + 1 < depth)
          link[ix + 1] = &s->_right;
      }

    // Back up while subtrees shrink.
    while (depth--)
      {
        Avl_tree_node *a = *link[depth];
        int const s = side[depth];
        if (a->_balance == s)
          a->_balance = 0;
        else if (!a->_balance)
          {
            a->_balance = int8_t(-s);
            break;
          }
        else
          {
            bool same_height;
            *link[depth] = rotate(a, -s, &same_height);
            if (same_height)
              break;
          }
      }
    x->_left = x->_right = nullptr;
    return cast(x);
  }

  // f(node) for each node in key order.
  template<typename F>
  void for_each(F const &f) const { walk(_root, f); }

  // Empties the tree, handing each node to f(node) after its children
  // (f may free it).
  template<typename F>
  void clear(F const &f)
  {
    drop(_root, f);
    _root = nullptr;
  }

private:
  static Node *cast(Avl_tree_node *n) { return static_cast<Node *>(n); }
  static Key key(Avl_tree_node const *n) { return Traits::key_of(static_cast<Node const *>(n)); }

  // a is two taller on side s: the subtree's new root. same_height (only
  // possible after a removal) tells whether the height stayed.
  static Avl_tree_node *rotate(Avl_tree_node *a, int s, bool *same_height)
  {
    Avl_tree_node *b = a->child(s);
    if (b->_balance == -s)
      {
        Avl_tree_node *c = b->child(-s);
        b->child(-s) = c->child(s);
        a->child(s) = c->child(-s);
        c->child(s) = b;
        c->child(-s) = a;
        a->_balance = int8_t(c->_balance == s ? -s : 0);
        b->_balance = int8_t(c->_balance == -s ? s : 0);
        c->_balance = 0;
        if (same_height)
          *same_height = false;
        return c;
      }
    a->child(s) = b->child(-s);
    b->child(-s) = a;
    bool const even = !b->_balance;
    a->_balance = int8_t(even ? s : 0);
    b->_balance = int8_t(even ? -s : 0);
    if (same_height)
      *same_height = even;
    return b;
  }

  template<typename F>
  static void walk(Avl_tree_node *n, F const &f)
  {
    if (!n)
      return;
    walk(n->_left, f);
    f(cast(n));
    walk(n->_right, f);
  }

  template<typename F>
  static void drop(Avl_tree_node *n, F const &f)
  {
    if (!n)
      return;
    drop(n->_left, f);
    drop(n->_right, f);
    n->_left = n->_right = nullptr;
    f(cast(n));
  }

  Avl_tree_node *_root = nullptr;
};

}
