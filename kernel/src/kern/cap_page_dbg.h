// Debug records of capability-table pages. An entry does not know its
// task or index; the record of its page, found by the page's address,
// tells both (for the debugger's listing of an object's capabilities).
#pragma once

#include "spin_lock.h"
#include "types.h"

class Cap_page_info
{
public:
  enum : unsigned { Buckets = 1024, Entry_shift = 4, Entries_per_page = 256 };

  Cap_page_info *next = nullptr;
  Mword key;                           // the page's kernel address >> 12
  Mword first_index;                   // of the page's first entry
  void const *owner;                   // the space whose table holds the page

  Cap_page_info(Address page, Mword first, void const *o)
  : key(page >> 12), first_index(first), owner(o)
  {}

  class Table
  {
  public:
    constexpr Table() = default;
    void insert(Cap_page_info *r);
    Cap_page_info *lookup(Mword key);
    // The unlinked record or null; the caller frees it.
    Cap_page_info *remove(Mword key);

  private:
    struct Bucket
    {
      Cap_page_info *head = nullptr;
      Spin_lock lock;
    };
    Bucket &bucket(Mword key) { return _b[key & (Buckets - 1)]; }
    Bucket _b[Buckets];
  };

  static Table *table();

  // Records from their own cache; null when there is no memory.
  static Cap_page_info *alloc(Address page, Mword first, void const *owner);
  static void free(Cap_page_info *r);

  // The index and the owner of the capability entry at e; false when its
  // page has no record.
  static bool name_entry(Address e, Mword *index, void const **owner);

  // Builds the record cache; start-up, after Kmem_slab::init.
  static void init();
};
