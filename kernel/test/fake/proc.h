// Unit tests: the processor primitives on a simulated CPU. Tests set the
// affinity to play several CPUs and read the interrupt flag.
#pragma once

#include <stdexcept>

#include "types.h"

namespace Proc {

typedef Mword Status;
enum : Mword { Psr_i = 0x80, Psr_f = 0x40, Psr_if = Psr_i | Psr_f };

struct Fake_cpu
{
  Status psr = Psr_if;
  Mword affinity = 0;
  unsigned pauses = 0;
};
inline Fake_cpu fake;
// Runs while a lock is waited for: a test plays the holder's CPU there.
inline void (*on_wait)() = nullptr;

inline Status status() { return fake.psr; }
inline Status cli_save() { Status s = fake.psr; fake.psr |= Psr_if; return s; }
inline void sti_restore(Status s) { fake.psr = (fake.psr & ~Psr_if) | (s & Psr_if); }
inline void cli() { fake.psr |= Psr_if; }
inline void sti() { fake.psr &= ~Psr_if; }
inline bool irqs_disabled() { return fake.psr & Psr_i; }
inline void pause() { ++fake.pauses; }
inline void wfe() { ++fake.pauses; if (on_wait) on_wait(); }
inline void sev() {}
inline void wfi() {}
inline void dmb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void dmb_st() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void dsb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void dsb_st() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void isb() {}
inline Mword cpu_affinity() { return fake.affinity; }

struct Halted : std::runtime_error { Halted() : std::runtime_error("halt") {} };
[[noreturn]] inline void halt() { throw Halted(); }

}
