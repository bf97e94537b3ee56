// A page-by-page dataspace: a table of page entries, each page taken from
// the page allocator on first touch. Pages can be shared with other such
// dataspaces and with static boot modules, copy-on-write. Every entry
// that holds a page has paid one page to the quota of the container that
// holds the dataspace, shared or not, and pays it back when it lets go.
#pragma once

#include "dataspace.h"

namespace Kiv {

class Malloc_container;

class Dataspace_noncont : public Dataspace
{
public:
  // An entry: the page's address in bits 12-31, Shared when the page may
  // be held by more than one dataspace; below 0x1000 no page.
  using Page = uint32_t;
  enum : uint32_t { Shared = 4, Page_shift = 12, Page_size = 1 << Page_shift };

  // The kind for the size: one entry in the object up to 4 KB, one table
  // up to 4 MB, two levels above. Zv::Out_of_memory leaves nothing
  // behind.
  static Dataspace_noncont *create(Malloc_container *c, uint32_t size, uint32_t flags);

  Fpage_info map_info(uint32_t offset, unsigned rights, uint32_t hot_spot = 0,
                      uint32_t min = 0, uint32_t max = ~0U) override;
  long address(uint32_t offset, unsigned access, uintptr_t *addr, size_t *avail) override;
  long allocate(uint32_t offset, uint32_t size, unsigned rights) override;
  bool is_static() const override { return false; }
  long clear(uint32_t offset, uint32_t size) override;
  long phys(uint32_t, uint64_t *, size_t *) override;

  // The entry of the page at offset, nothing built: an empty entry that
  // must not be written when its table does not exist.
  virtual Page *page(uint32_t offset) = 0;
  // The same, the table built first.
  virtual Page *alloc_page(uint32_t offset) = 0;

  // Whether a copy from src into this dataspace shares whole pages.
  bool can_share(Dataspace const *src, uint32_t dst_offset, uint32_t src_offset) const;
  // The page at dst_offset drops what it held and takes src's page at
  // src_offset, shared.
  void share_page(uint32_t dst_offset, Dataspace *src, uint32_t src_offset);

protected:
  Dataspace_noncont(uint32_t size, uint32_t flags)
  : Dataspace(size, flags | F_counted, Page_shift)
  {}

  // Revokes the entry's page, lets go of it and pays its charge back.
  void free_page(Page *e);
  // Revokes the entry's page from the other tasks, or only their write
  // right.
  void unmap_page(Page const *e, bool write_only);

private:
  // Revokes the page and drops this dataspace's count of it, giving the
  // memory back when nobody holds it.
  void release(Page *e);
};

}
