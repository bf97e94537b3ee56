/*
 * Maps the address of a capability-table entry to its index and owner, through a hash table of
 * page records. init must run before the first alloc, since the records come from a slab cache of
 * their own. Table operations lock only the bucket that the key selects.
 */
#include "cap_page_dbg.h"

#include <new>

#include "kmem_slab.h"

namespace {

constinit Cap_page_info::Table page_table;
constinit Static_kmem_slab record_cache;

}

Cap_page_info::Table *Cap_page_info::table()
{ return &page_table; }

void Cap_page_info::init()
{ record_cache.init(sizeof(Cap_page_info), alignof(Cap_page_info), "fixed size"); }

Cap_page_info *Cap_page_info::alloc(Address page, Mword first, void const *owner)
{
  void *m = record_cache.alloc();
  return m ? new (m) Cap_page_info(page, first, owner) : nullptr;
}

void Cap_page_info::free(Cap_page_info *r)
{
  r->~Cap_page_info();
  record_cache.free(r);
}

void Cap_page_info::Table::insert(Cap_page_info *r)
{
  Bucket &b = bucket(r->key);
  Lock_guard g(b.lock);
  r->next = b.head;
  b.head = r;
}

Cap_page_info *Cap_page_info::Table::lookup(Mword key)
{
  Bucket &b = bucket(key);
  Lock_guard g(b.lock);
  for (Cap_page_info *r = b.head; r; r = r->next)
    if (r->key == key)
      return r;
  return nullptr;
}

Cap_page_info *Cap_page_info::Table::remove(Mword key)
{
  Bucket &b = bucket(key);
  Lock_guard g(b.lock);
  // p points at the link that leads to the record, so unlinking the head needs no case of its own.
  for (Cap_page_info **p = &b.head; *p; p = &(*p)->next)
    if ((*p)->key == key)
      {
        Cap_page_info *r = *p;
        *p = r->next;
        r->next = nullptr;
        return r;
      }
  return nullptr;
}

bool Cap_page_info::name_entry(Address e, Mword *index, void const **owner)
{
  // With 16-byte entries, 0x5030 lies in page 5 and is its entry 3, so *index becomes first_index
  // + 3.
  Cap_page_info const *r = table()->lookup(e >> 12);
  if (!r)
    return false;
  *index = r->first_index + ((e >> Entry_shift) & (Entries_per_page - 1));
  *owner = r->owner;
  return true;
}
