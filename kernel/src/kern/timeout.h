// Events that fire when the kernel-info-page clock reaches their expiry.
// Armed timeouts are kept in the timeout queue of their CPU.
#pragma once

#include "config.h"
#include "types.h"

class Context;

// Bucket-list links: next points at the following timeout's link, pprev
// at the word that points to this one (0: not queued).
struct Timeout_link
{
  Timeout_link *_next = nullptr;
  Timeout_link **_pprev = nullptr;
};

class Timeout : private Timeout_link
{
  friend class Timeout_queue;

public:
  enum : Unsigned8 { Hit = 1 };

  constexpr Timeout() = default;

  // Runs in the expiry run after the timeout left its queue; true asks for
  // a reschedule.
  virtual bool on_expiry();

  // Arms the timeout in the queue of cpu, which must be the current CPU.
  void set(Unsigned64 expiry, unsigned cpu);
  // Arms it again with its expiry (after it moved to cpu).
  void rearm(unsigned cpu) { set(_expiry, cpu); }
  // Takes the timeout off its queue; nothing when it is not queued.
  void reset();

  bool is_set() const { return _pprev; }
  bool has_hit() const { return _flags & Hit; }
  Unsigned64 expiry() const { return _expiry; }

protected:
  ~Timeout() = default;

private:
  Unsigned64 _expiry = 0;
  Unsigned8 _flags = 0;
};

// The timeout of a thread that waits in IPC; it lives on the waiting
// thread's kernel stack, so its owner is its address rounded down.
class Ipc_timeout : public Timeout
{
public:
  Ipc_timeout() = default;
  ~Ipc_timeout();
  Ipc_timeout(Ipc_timeout const &) = delete;

  // Ends the owner's wait unless its receive is in progress; answers
  // whether the owner should preempt.
  bool on_expiry() override;

  Context *owner() const
  {
    return reinterpret_cast<Context *>(reinterpret_cast<Address>(this)
                                       & ~Address(Config::Thread_block_size - 1));
  }
};
