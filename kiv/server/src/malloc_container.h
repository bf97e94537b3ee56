// The object heap: containers of pages cut into slots of 16 to 1024
// bytes. Every object's container is found from its address alone (the
// owner word of its page), so memory can always be traced back to the
// container that paid for it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "malloc_page.h"

namespace Kiv {

class Malloc_container
{
public:
  enum : size_t { Max_slot = 1024 };

  Malloc_container() = default;
  Malloc_container(Malloc_container const &) = delete;
  Malloc_container &operator = (Malloc_container const &) = delete;

  // Null when more than Max_slot bytes are asked or no page can be had.
  void *alloc(size_t size, size_t align);
  // The same, raising Zv::Out_of_memory instead of answering null.
  void *alloc_or_throw(size_t size, size_t align);
  void free(void *block);

  static Malloc_container *owner_of(void const *p) { return Malloc_page::of(p)->owner; }

  Malloc_page *pages() const { return _pages; }

  // Called when the object that owns the container dies, with the
  // container that holds that object.
  virtual void reparent(Malloc_container *) {}

protected:
  virtual ~Malloc_container() = default;
  // One 4 KB page at 4 KB alignment, or null; and its return.
  virtual void *get_mem();
  virtual void free_mem(void *page);

private:
  Malloc_page *_pages = nullptr;
};

}
