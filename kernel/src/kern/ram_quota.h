// A limit on, and the count of, the kernel memory charged to one owner
// (a factory and its offspring). Charges and releases are lock-free, so
// they work from any CPU and with any lock held. Limit 0 is unlimited and
// leaves the count alone.
#pragma once

#include "types.h"

class Ram_quota
{
public:
  enum : Mword { Deletion_mark = 0x80000000 };

  // Does not charge the parent: the creator charges it beforehand.
  constexpr Ram_quota(Ram_quota *parent, Mword limit)
  : _parent(parent), _used(0), _limit(limit)
  {}
  // The owner supplies both; the release that finds a marked quota
  // empty calls the deleting one.
  virtual ~Ram_quota() = 0;

  // False for a negative amount, a marked quota, or no room.
  bool alloc(Smword bytes);

  void free(Smword bytes)
  {
    if (!_limit)
      return;
    Mword old = __atomic_load_n(&_used, __ATOMIC_RELAXED);
    Mword n;
    do
      n = old - bytes;
    while (!__atomic_compare_exchange_n(&_used, &old, n, true, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED));
    if (n == Deletion_mark)
      delete this;
  }

  // The owner's deletion: sets the mark and holds one unit for the owner
  // itself, which it drops with free(1); the release that leaves nothing
  // charged deletes the owner.
  void mark_for_deletion()
  {
    Mword old = __atomic_load_n(&_used, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&_used, &old, (old + 1) | Deletion_mark, true,
                                        __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
      ;
  }

  Ram_quota *parent() const { return _parent; }
  Mword used() const { return __atomic_load_n(&_used, __ATOMIC_RELAXED); }
  Mword limit() const { return _limit; }

  // Start-up: builds the unlimited root quota, before any factory exists.
  static void init_root();
  static Ram_quota *root;

private:
  Ram_quota *_parent;
  Mword _used;
  Mword _limit;
};

inline Ram_quota::~Ram_quota() = default;
