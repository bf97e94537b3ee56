/*
 * Carves pool pages into zeroed 24-byte tree nodes and takes them back. A page sits on the empty,
 * partial or full list according to its free count, and alloc() and free() move it when that count
 * crosses a boundary. Free nodes are chained through their own first word, and masking a node's
 * address leads to its page header. Pages enter through new_page(); free() returns surplus empty
 * ones to the pool.
 */
#include "node_slab.h"

#include <string.h>

#include "page_pool.h"

static_assert(sizeof(Mem_map::Node) == Node_slab::Node_bytes);

Node_slab::Page_header *Node_slab::header_of(void const *p)
{
  // A node at 0x12345018 gives page 0x12345000 and header 0x12345fec.
  uintptr_t const page = reinterpret_cast<uintptr_t>(p) & ~uintptr_t(Page_pool::Page_size - 1);
  return reinterpret_cast<Page_header *>(page + Header_offset);
}

// prev points at whatever pointer refers to this page, list head or neighbour, so the caller need
// not say which list it is on.
void Node_slab::unlink(Page_header *h)
{
  *h->prev = h->next;
  if (h->next)
    h->next->prev = h->prev;
}

void Node_slab::push(Page_header **list, Page_header *h)
{
  h->next = *list;
  h->prev = list;
  if (*list)
    (*list)->prev = &h->next;
  *list = h;
}

bool Node_slab::new_page()
{
  uint32_t const page = _pool->take_page();
  if (!page)
    return false;
  char *const p = reinterpret_cast<char *>(uintptr_t(page));
  memset(p, 0, Page_pool::Page_size);
  // Stops one node short: the cleared last node already holds the null link that ends the chain.
  for (unsigned i = 0; i + 1 < Nodes_per_page; ++i)
    *reinterpret_cast<void **>(p + i * Node_bytes) = p + (i + 1) * Node_bytes;
  Page_header *h = header_of(p);
  h->free_count = Nodes_per_page;
  h->free_head = p;
  h->slab = this;
  push(&_empty_list, h);
  ++_pages;
  ++_empty;
  return true;
}

Mem_map::Node *Node_slab::alloc()
{
  Page_header *h = _partial ? _partial : _empty_list;
  if (!h)
    {
      if (!new_page())
        return nullptr;
      h = _empty_list;
    }

  bool const was_empty = h->free_count == Nodes_per_page;
  void *n = h->free_head;
  h->free_head = *static_cast<void **>(n);
  --h->free_count;

  if (was_empty)
    --_empty;
  if (was_empty || !h->free_count)
    {
      unlink(h);
      push(h->free_count ? &_partial : &_full, h);
    }

  memset(n, 0, Node_bytes);
  return static_cast<Mem_map::Node *>(n);
}

void Node_slab::free(Mem_map::Node *n)
{
  if (!n)
    return;
  Page_header *h = header_of(n);
  if (h->slab != this)
    return;

  bool const was_full = !h->free_count;
  *reinterpret_cast<void **>(n) = h->free_head;
  h->free_head = n;
  ++h->free_count;

  if (h->free_count == Nodes_per_page)
    {
      unlink(h);
      push(&_empty_list, h);
      ++_empty;
    }
  else if (was_full)
    {
      unlink(h);
      push(&_partial, h);
    }

  // Keep at most two empty pages; the rest goes back to the pool.
  while (_empty > Max_empty_pages)
    {
      Page_header *e = _empty_list;
      unlink(e);
      e->slab = nullptr;
      --_empty;
      --_pages;
      _pool->give_back(reinterpret_cast<uintptr_t>(e) & ~uintptr_t(Page_pool::Page_size - 1));
    }
}

unsigned Node_slab::nodes_in_use() const
{
  // With 3 pages, 1 of them empty and 1 partial with 100 free nodes: 2 * 169 - 100 = 238.
  unsigned n = (_pages - _empty) * Nodes_per_page;
  for (Page_header const *h = _partial; h; h = h->next)
    n -= h->free_count;
  return n;
}
