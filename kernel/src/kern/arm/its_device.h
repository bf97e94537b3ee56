// A device of the interrupt translation service while MSIs are bound to
// it: its ID and the translation table of its events.
#pragma once

#include "gic_mem_chunk.h"
#include "types.h"

class Gic_its;

class Its_device
{
public:
  Its_device(Unsigned32 id, Gic_its *its) : id(id), its(its) {}

  Its_device *next = nullptr;
  Its_device **pprev = nullptr;          // the pointer that points here
  Unsigned32 const id;
  Gic_its *const its;
  Gic_mem_chunk itt;
  Unsigned32 lpi_count = 0;              // MSIs bound
};
