/*
 * Gives address spaces VMIDs tagged with a generation. activate() tries activate_current() first
 * and otherwise renews under the lock. When the numbers run out, roll_over() starts a new
 * generation, reserves the VMIDs that online CPUs still run and asks those CPUs to flush.
 */
#include "vmid_alloc.h"

#include "kassert.h"

Unsigned8 Vmid_alloc::activate(Unsigned64 *space, unsigned cpu, Mword online)
{
  assert(cpu < Cpu_number::Max_cpus);
  Cpu_words &me = _words(cpu);

  Unsigned8 id;
  if (activate_current(space, me, &id))
    return id;
  return activate_renew(space, cpu, online);
}

Unsigned8 Vmid_alloc::activate_renew(Unsigned64 *space, unsigned cpu, Mword online)
{
  assert(cpu < Cpu_number::Max_cpus);
  Cpu_words &me = _words(cpu);
  Proc::Status s = _lock.lock_save();
  // Read again under the lock, as another CPU may have renewed this space meanwhile.
  Unsigned64 v = __atomic_load_n(space, __ATOMIC_RELAXED);
  if (v == None || !same_generation(v, generation()))
    {
      v = new_vmid(v, online);
      __atomic_store_n(space, v, __ATOMIC_RELAXED);
    }
  __atomic_store_n(&me.active, v, __ATOMIC_RELAXED);

  Mword const bit = 1U << cpu;
  // A flush requested by a roll-over happens here, before the VMID is returned for use.
  if (__atomic_fetch_and(&_flush_pending, ~bit, __ATOMIC_RELAXED) & bit)
    _flush();
  _lock.unlock_restore(s);
  return vmid(v);
}

Unsigned64 Vmid_alloc::new_vmid(Unsigned64 old, Mword online)
{
  Unsigned64 gen = generation();
  if (old != None && taken(vmid(old)))
    {
      // Running somewhere during the roll-over: keep the number.
      Unsigned64 const renewed = gen | vmid(old);
      bool kept = false;
      // No early exit: several CPUs may have reserved the same value, and each copy must move to
      // the new generation.
      for (unsigned c = 0; c < Cpu_number::Max_cpus; ++c)
        if ((online & (1U << c)) && _words(c).reserved == old)
          {
            _words(c).reserved = renewed;
            kept = true;
          }
      if (kept)
        return renewed;
    }

  for (;;)
    {
      for (unsigned n = _hint; n < Num_vmids; ++n)
        if (!taken(n))
          {
            _hint = n + 1;
            return gen | n;
          }
      roll_over(online);
      gen = generation();
    }
}

void Vmid_alloc::roll_over(Mword online)
{
  // One store, under the lock: no CPU ever sees the skipped generation,
  // whose VMID 255 would read as None.
  Unsigned64 next = generation() + Gen_step;
  if (next == Skipped_gen)
    next += Gen_step;
  __atomic_store_n(&_gen, next, __ATOMIC_RELEASE);

  for (Mword &w : _map)
    w = 0;
  _hint = 0;

  for (unsigned c = 0; c < Cpu_number::Max_cpus; ++c)
    {
      if (!(online & (1U << c)))
        continue;
      Cpu_words &w = _words(c);
      Unsigned64 const a = __atomic_exchange_n(&w.active, None, __ATOMIC_RELAXED);
      // A CPU that has not switched since the last roll-over still runs
      // its reserved VMID.
      if (a != None)
        w.reserved = a;
      // The map has one bit per VMID: 37 is bit 5 of word 1.
      if (w.reserved != None)
        _map[vmid(w.reserved) / 32] |= 1U << (vmid(w.reserved) % 32);
    }
  __atomic_store_n(&_flush_pending, online, __ATOMIC_RELAXED);
}
