/*
 * Each write is one atomic store, then cache maintenance that lets instruction fetches see the new
 * code.
 */
#include "code_patch.h"

#include "mem_unit.h"

void Code_patch::write_byte(Unsigned8 *at, Unsigned8 v)
{
  __atomic_store_n(at, v, __ATOMIC_RELAXED);
  Mem_unit::make_coherent_to_pou(at, sizeof(*at));
}

void Code_patch::write_word(Unsigned32 *at, Unsigned32 v)
{
  __atomic_store_n(at, v, __ATOMIC_RELAXED);
  Mem_unit::make_coherent_to_pou(at, sizeof(*at));
}
