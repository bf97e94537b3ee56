// Cache and TLB maintenance of the ARMv7 memory system.
#pragma once

#include "types.h"

namespace Mem_unit {

// Smallest data and instruction cache line sizes, from CTR.
unsigned dcache_line();
unsigned icache_line();

// Written code becomes visible to instruction fetch: clean to the point
// of unification, invalidate instruction cache and branch predictor.
void make_coherent_to_pou(void const *start, size_t size);

void clean_dcache(void const *start, size_t size);          // DCCMVAC
void flush_dcache(void const *start, size_t size);          // DCCIMVAC
void inv_dcache(void const *start, size_t size);            // DCIMVAC
void inv_icache(void const *start, size_t size);            // ICIMVAU
// By set/way over every level below the level of coherency.
void clean_dcache_setway();
void clean_inv_dcache_setway();

inline void icache_inv_all() { asm volatile("mcr p15, 0, %0, c7, c5, 0" : : "r"(0) : "memory"); }
inline void bp_inv_all() { asm volatile("mcr p15, 0, %0, c7, c5, 6" : : "r"(0) : "memory"); }

// HYP translations of the kernel's own table.
inline void tlb_inv_hyp_va(Address va)
{ asm volatile("mcr p15, 4, %0, c8, c3, 1" : : "r"(va & ~0xfffU) : "memory"); } // TLBIMVAHIS
inline void tlb_inv_hyp_all()
{ asm volatile("mcr p15, 4, %0, c8, c7, 0" : : "r"(0) : "memory"); }          // TLBIALLH

}
