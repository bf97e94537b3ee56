// The slab of tree nodes shared by both memory maps: 4 KB pages from the
// page pool, each holding 169 nodes and, in its last five words, the
// page's header.
#pragma once

#include <stdint.h>

#include "mem_map.h"

class Page_pool;

class Node_slab
{
public:
  enum : unsigned
  {
    Nodes_per_page = 169,
    Node_bytes = 24,
    Header_offset = 4076,
    Max_empty_pages = 2,
  };

  constexpr explicit Node_slab(Page_pool *pool) : _pool(pool) {}

  // A cleared node, or null when the page pool has no page left.
  Mem_map::Node *alloc();
  // Nodes of pages that are not this slab's are ignored.
  void free(Mem_map::Node *n);

  unsigned pages() const { return _pages; }
  unsigned empty_pages() const { return _empty; }
  unsigned nodes_in_use() const;
  Page_pool *pool() const { return _pool; }

private:
  struct Page_header
  {
    Page_header *next;
    Page_header **prev;
    uint32_t free_count;
    void *free_head;
    Node_slab *slab;
  };
  static_assert(sizeof(Page_header) == 20);
  static_assert(Header_offset + sizeof(Page_header) == 4096);
  static_assert(Nodes_per_page * Node_bytes <= Header_offset);

  static Page_header *header_of(void const *p);
  static void unlink(Page_header *h);
  static void push(Page_header **list, Page_header *h);
  bool new_page();

  Page_pool *_pool;
  Page_header *_full = nullptr, *_partial = nullptr, *_empty_list = nullptr;
  unsigned _pages = 0, _empty = 0;
};
