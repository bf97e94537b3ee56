// The lock for long operations on one kernel object. A context that finds
// it taken does not spin: it switches to the owner so that the owner can
// finish (helping), and the owner's unlock switches back to the helper.
// An invalidated lock (its object is going) can no longer be acquired.
#pragma once

#include "types.h"

class Context;

class Switch_lock
{
public:
  enum Status
  {
    Locked = 0,                        // acquired
    Already_owned = 1,                 // held by the caller; nothing changed
    Invalid = 2,                       // invalidated; not acquired
  };

  constexpr Switch_lock() = default;

  Status lock();
  // Releases the lock of the current context and gives the CPU back to
  // the context that helped it, if any.
  void unlock();
  // For an invalid lock: releases it if the caller owns it, else waits,
  // helping, until nobody owns it.
  void wait_until_free();
  void invalidate() { __atomic_fetch_or(&_lock_owner, Mword(Invalid_bit), __ATOMIC_SEQ_CST); }

  bool valid() const { return !(word() & Invalid_bit); }
  Context *lock_owner() const { return owner_of(word()); }
  bool test() const { return lock_owner(); }
  Mword word() const { return __atomic_load_n(&_lock_owner, __ATOMIC_ACQUIRE); }

private:
  enum : Mword { Invalid_bit = 1 };

  static Context *owner_of(Mword w) { return reinterpret_cast<Context *>(w & ~Mword(Invalid_bit)); }
  // Clears the owner (keeps the invalid bit) and o's bookkeeping.
  void release(Context *o);
  // Waits a moment after a failed helping switch.
  static void failed_help(Context *c);

  Mword _lock_owner = 0;               // owning context | invalid bit
};
