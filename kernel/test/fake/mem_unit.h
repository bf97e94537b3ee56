// Unit tests: cache and TLB maintenance recorded instead of done, so that
// tests can check which operations ran over which ranges.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "types.h"

namespace Mem_unit {

struct Op { std::string what; Address start; size_t size; };
inline std::vector<Op> ops;
// Runs at each recorded operation that names memory, e.g. to play the
// data abort that the kernel would take there.
inline std::function<void(Op const &)> on_op;

inline void record(char const *what, void const *s, size_t n)
{
  ops.push_back({what, reinterpret_cast<Address>(s), n});
  if (on_op)
    on_op(ops.back());
}

inline unsigned dcache_line() { return 64; }
inline unsigned icache_line() { return 64; }
inline void make_coherent_to_pou(void const *s, size_t n) { record("coherent_pou", s, n); }
inline void clean_dcache(void const *s, size_t n) { record("clean", s, n); }
inline void flush_dcache(void const *s, size_t n) { record("flush", s, n); }
inline void inv_dcache(void const *s, size_t n) { record("inv", s, n); }
inline void inv_icache(void const *s, size_t n) { record("inv_icache", s, n); }
inline void clean_dcache_setway() { ops.push_back({"clean_setway", 0, 0}); }
inline void clean_inv_dcache_setway() { ops.push_back({"clean_inv_setway", 0, 0}); }
inline void icache_inv_all() { ops.push_back({"icache_inv_all", 0, 0}); }
inline void bp_inv_all() { ops.push_back({"bp_inv_all", 0, 0}); }
inline void tlb_inv_hyp_va(Address va) { ops.push_back({"tlb_inv_hyp_va", va, 0}); }
inline void tlb_inv_hyp_all() { ops.push_back({"tlb_inv_hyp_all", 0, 0}); }

}
