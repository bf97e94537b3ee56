/*
 * Edits the pre-order node list through links, the addresses of the pointers that lead to nodes,
 * so that inserting or erasing changes one pointer with no search. Nodes come from a single slab
 * cache, set up by init before first use, and each is charged to the quota its caller passes. An
 * erase must therefore be given the quota that was charged for the node.
 */
#include "mapping_tree.h"

#include "kassert.h"
#include "kmem_slab.h"
#include "mem_space.h"
#include "ram_quota.h"

namespace {

constinit Static_kmem_slab node_cache;

Mapping *alloc_node(Ram_quota *q)
{
  if (!q->alloc(sizeof(Mapping)))
    return nullptr;
  void *m = node_cache.alloc();
  if (!m)
    {
      q->free(sizeof(Mapping));
      return nullptr;
    }
  Mapping *n = static_cast<Mapping *>(m);
  n->_next = nullptr;
  n->_space = nullptr;
  n->_data = 0;
  return n;
}

void free_node(Mapping *m, Ram_quota *q)
{
  node_cache.free(m);
  q->free(sizeof(Mapping));
}

}

void Mapping_tree::init()
{ node_cache.init(sizeof(Mapping), 4, "fixed size"); }

Mapping_tree::Position Mapping_tree::insert_child(Mapdb_frame *f, Ram_quota *q, Position parent)
{
  Mapping *p = node(parent);
  if (p && p->depth() >= Mapping::Max_depth)
    return nullptr;
  Mapping *m = alloc_node(q);
  if (!m)
    return nullptr;

  Position at = p ? &p->_next : &f->head;
  // The submap node stays directly behind its mapping, because free_all derives whose quota paid
  // for it from that order.
  if (*at && (*at)->is_submap())
    at = &(*at)->_next;
  m->set_depth(p ? p->depth() + 1 : 0);
  m->_next = *at;
  *at = m;
  return at;
}

Mapping_tree::Position Mapping_tree::insert_submap_node(Mapdb_frame *f, Ram_quota *q, Position p)
{
  Mapping *m = alloc_node(q);
  if (!m)
    return nullptr;
  Position at = p ? &(*p)->_next : &f->head;
  m->_next = *at;
  *at = m;
  return at;
}

Mapping_tree::Position Mapping_tree::erase(Mapdb_frame *, Ram_quota *q, Position p)
{
  Mapping *m = *p;
  *p = m->_next;
  free_node(m, q);
  return p;
}

void Mapping_tree::free_all(Mapdb_frame *f, Mem_space *owner)
{
  // A submap node was charged to the space of the mapping before it.
  Mem_space *prev = owner;
  while (Mapping *m = f->head)
    {
      assert(!m->is_invalid());
      // For the list A, submap, B the charges go back to A's space, A's space and B's space.
      Mem_space *s = m->is_submap() ? prev : m->space();
      Ram_quota *q = s ? s->ram_quota() : nullptr;
      assert(q);
      if (!m->is_submap())
        prev = m->space();
      f->head = m->_next;
      free_node(m, q);
    }
}
