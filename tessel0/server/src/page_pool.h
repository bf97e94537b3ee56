// The page pool: free memory for the node slab, as an address-sorted list
// of blocks, each holding {next, size} in its first two words.
#pragma once

#include <stdint.h>

class Page_pool
{
public:
  enum : uint32_t { Page_size = 4096 };

  constexpr Page_pool() = default;

  // Memory that joins the pool for good (the seed page, pages taken from
  // the RAM map): counted in total().
  void add(uint32_t page);
  // A page the slab no longer needs: back into the list, not counted.
  void give_back(uint32_t page) { insert(page, Page_size); }

  // A whole 4 KB-aligned page from the first block that holds one; 0 when
  // none. The parts before and behind the page stay free.
  uint32_t take_page();

  // Bytes ever added to the pool.
  uint32_t total() const { return _total; }
  // Bytes free in the pool now.
  uint32_t available() const;

private:
  struct Block
  {
    Block *next;
    uint32_t size;
  };

  void insert(uint32_t addr, uint32_t size);

  Block *_head = nullptr;
  uint32_t _total = 0;
};
