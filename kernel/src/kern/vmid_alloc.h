// The 8-bit VMIDs that tag the stage-2 TLB entries of memory spaces. A
// space's VMID word holds a generation in bits 8-63 and the VMID in bits
// 0-7. When the numbers of a generation run out, a new generation starts:
// every older word becomes stale and is renewed lazily on its space's
// next switch, except the VMIDs that CPUs are running at that moment,
// which survive in the CPUs' reserved words. Each CPU invalidates its
// guest TLB once before it loads a VMID of the new generation.
#pragma once

#include "cpu_number.h"
#include "spin_lock.h"
#include "types.h"

class Vmid_alloc
{
public:
  enum : Unsigned64
  {
    None = ~0ULL,                       // no VMID assigned
    Gen_step = 0x100,
    First_gen = 0x100,
    // VMID 255 of this generation would read as None.
    Skipped_gen = 0xffffffffffffff00ULL,
  };
  enum : unsigned { Num_vmids = 256 };

  // The words of one CPU (per-CPU data in the kernel).
  struct Cpu_words
  {
    Unsigned64 active = None;           // what the CPU runs; None after a roll-over
    Unsigned64 reserved = None;         // what it ran at the last roll-over
  };

  typedef Cpu_words &Words_of(unsigned cpu);
  // Invalidates the calling CPU's stage-2 TLB entries of all VMIDs.
  typedef void Flush_guest_tlb();

  constexpr Vmid_alloc(Words_of *words, Flush_guest_tlb *flush, Unsigned64 first_gen = First_gen)
  : _gen(first_gen), _words(words), _flush(flush)
  {}

  // Makes the VMID word *space current on cpu (interrupts off), renewing
  // it when it is stale; answers the VMID to load. online is the mask of
  // online CPUs.
  Unsigned8 activate(Unsigned64 *space, unsigned cpu, Mword online);
  // The common case of activate, inline for the context switch: *space is
  // of the current generation and cpu, whose words me are, saw no
  // roll-over since it last switched. False sends the caller to
  // activate_renew (not to activate: me.active may hold *space by now).
  bool activate_current(Unsigned64 *space, Cpu_words &me, Unsigned8 *vmid_out) const
  {
    // A roll-over elsewhere exchanges our active word for None. None is
    // of no generation: the generation is never the skipped one.
    Unsigned64 const v = __atomic_load_n(space, __ATOMIC_RELAXED);
    if (!same_generation(v, generation())
        || __atomic_exchange_n(&me.active, v, __ATOMIC_RELAXED) == None)
      return false;
    *vmid_out = vmid(v);
    return true;
  }
  // The rest of activate, under the lock: renewal and the pending flush.
  Unsigned8 activate_renew(Unsigned64 *space, unsigned cpu, Mword online);

  // Relaxed: in the fast way the exchange of the active word decides, and
  // the slow way reads it under the lock.
  Unsigned64 generation() const { return __atomic_load_n(&_gen, __ATOMIC_RELAXED); }
  Mword flush_pending() const { return __atomic_load_n(&_flush_pending, __ATOMIC_RELAXED); }

  static constexpr bool same_generation(Unsigned64 word, Unsigned64 gen)
  { return !((word ^ gen) >> 8); }
  static constexpr Unsigned8 vmid(Unsigned64 word) { return word & 0xff; }

private:
  Unsigned64 new_vmid(Unsigned64 old, Mword online);
  void roll_over(Mword online);
  bool taken(unsigned n) const { return _map[n / 32] & (1U << (n % 32)); }

  Unsigned64 _gen;
  Spin_lock _lock;
  Mword _flush_pending = 0;
  // Numbers reserved at the last roll-over; the hint alone keeps the
  // others unique within a generation.
  Mword _map[Num_vmids / 32] = {};
  unsigned _hint = 0;
  Words_of *_words;
  Flush_guest_tlb *_flush;
};
