#include "ram_quota.h"

#include <new>

constinit Ram_quota *Ram_quota::root = nullptr;

namespace {

// Unlimited, so no release ever reaches the deletion test.
class Root_quota final : public Ram_quota
{
public:
  constexpr Root_quota() : Ram_quota(nullptr, 0) {}
};

alignas(Root_quota) unsigned char root_storage[sizeof(Root_quota)];

}

void Ram_quota::init_root()
{
  if (!root)
    root = new (root_storage) Root_quota();
}

bool Ram_quota::alloc(Smword bytes)
{
  if (bytes < 0)
    return false;
  if (!_limit)
    return true;

  Mword old = __atomic_load_n(&_used, __ATOMIC_RELAXED);
  for (;;)
    {
      // A count that reached bit 31 would read as the deletion mark.
      Mword const n = old + Mword(bytes);
      if ((old & Deletion_mark) || n > _limit || (n & Deletion_mark))
        return false;
      if (__atomic_compare_exchange_n(&_used, &old, n, true, __ATOMIC_ACQ_REL,
                                      __ATOMIC_RELAXED))
        return true;
    }
}
