// An object heap whose pages are charged to a quota. Every allocator's
// objects live in one, and so does everything the root task makes for
// itself (the default container, with no limit).
#pragma once

#include "malloc_container.h"
#include "quota.h"

namespace Kiv {

class Q_alloc : public Malloc_container
{
public:
  constexpr explicit Q_alloc(uint32_t limit) : _quota(limit) {}

  // The owner of this container dies: its limit, charged to the container
  // that holds the owner, goes back there.
  void reparent(Malloc_container *new_container) override;

  Quota &quota() { return _quota; }
  Quota const &quota() const { return _quota; }

  // The quota that pays for an object: that of the container whose page
  // holds it.
  static Quota &quota_of(void const *object);

protected:
  void *get_mem() override;
  void free_mem(void *page) override;

private:
  Quota _quota;
};

// The root task's default container, with a quota without limit;
// operator new allocates from it.
Q_alloc &kiv_alloc();

}
