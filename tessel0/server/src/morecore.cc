/*
 * Moves the last page of the highest free RAM node into the page pool behind the node slab.
 * Mem_map::insert calls it when the slab has no node to give, then tries the allocation again.
 */
#include "morecore.h"

#include "basic_ostream.h"
#include "mem_map.h"
#include "node_slab.h"
#include "page_pool.h"

namespace {

// The highest free node, walking down from the top, but not the one that
// is being assigned.
Mem_map::Range *highest_free(Mem_map::Node *n, Mem_map::Range const *busy)
{
  if (!n)
    return nullptr;
  if (Mem_map::Range *r = highest_free(n->right, busy))
    return r;
  if (n->r.owner() == Mem_map::Owner_free && !n->r.empty() && &n->r != busy)
    return &n->r;
  return highest_free(n->left, busy);
}

}

bool tessel0_morecore(Mem_map *ram)
{
  Mem_map::Range *n = highest_free(ram->root(), ram->busy());
  if (!n)
    {
      Zv::cout << "TESSEL0: morecore did not find more free memory\n";
      return false;
    }

  uint32_t const page = n->end & Mem_map::Page_mask;
  Mem_map::Range const taken{page | Mem_map::Owner_reserved, page + 0xfff, 7};
  Page_pool *pool = ram->slab()->pool();
  pool->add(page);
  // Giving away the top page as reserved only shortens or removes the node, so it needs no new
  // node while the slab is empty.
  ram->assign(n, taken);

  Zv::cout << "TESSEL0: morecore: total=" << (pool->total() >> 10) << "kB avail="
           << (pool->available() >> 10) << "kB: added ";
  print_mem_range(taken);
  Zv::cout << "\n";
  return true;
}
