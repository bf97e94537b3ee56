// A DMA mapper: where a device reaches the memory of dataspaces. It keeps
// the mappings it made in a tree of device-address ranges that never
// overlap, and lives as long as a DMA space holds it.
#pragma once

#include <stdint.h>

#include "avl_tree.h"
#include "dma_mapping.h"
#include "heap_object.h"

namespace Kiv {

class Dataspace;
class Malloc_container;

namespace Dma {

class Mapper : public Heap_object
{
public:
  Mapper() = default;
  Mapper(Mapper const &) = delete;
  Mapper &operator = (Mapper const &) = delete;

  // Maps [offset, offset + *size) of the dataspace: the record, made in
  // the container; *size becomes the bytes mapped and *dev the device
  // address of the byte at offset. Failures raise Zv::Runtime_error.
  virtual Dma_mapping *map(Dataspace *ds, uint32_t offset, uint32_t *size, uint64_t *dev,
                           Malloc_container *c) = 0;
  // Takes the mapping that holds the device address out of the tree and
  // of its DMA space's list and frees it: 0, or -2 when none holds it.
  long unmap(uint64_t dev);
  // Takes the mapping out of the tree; the device loses its access.
  virtual void remove(Dma_mapping *m);
  virtual ~Mapper() = default;

  void get() { ++_refs; }
  // Deletes the mapper with its last holder.
  void put()
  {
    if (!--_refs)
      delete this;
  }

  using Tree = cxx::Avl_tree<Dma_mapping, cxx::Avl_range_traits<Dma_mapping>>;
  Tree const &tree() const { return _tree; }

protected:
  Tree _tree;

private:
  unsigned _refs = 0;
};

}

}
