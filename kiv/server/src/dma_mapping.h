// One range of a dataspace mapped for a device: a node of its mapper's
// tree of device-address ranges and a link in its DMA space's list.
#pragma once

#include <stdint.h>

#include "avl_tree.h"
#include "h_list.h"
#include "heap_object.h"

namespace Kiv {

namespace Dma { class Mapper; }

class Dma_mapping : public cxx::Avl_tree_node, public cxx::H_list_item_t<Dma_mapping>,
                    public Heap_object
{
public:
  Dma_mapping(uint32_t first, uint32_t last, Dma::Mapper *m) : start(first), end(last), mapper(m) {}

  uint32_t start, end;                  // device addresses, end inclusive
  Dma::Mapper *mapper;
  uint32_t attrs = 0, direction = 0;    // the map request's, kept
};

}
