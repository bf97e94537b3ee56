// A DMA space: tells a driver at which device address a device reaches
// the memory of a dataspace. It is associated with a mapper first - the
// physical one, or the task mapper of a DMA task - and keeps the mappings
// made through it until they are unmapped or the space goes.
#pragma once

#include <stdint.h>

#include "dma_mapper.h"
#include "h_list.h"
#include "server_object.h"

namespace Kiv {

class Dma_space : public Server_object
{
public:
  Dma_space() = default;
  // Removes every mapping and lets go of the mapper.
  ~Dma_space() override;

  Zv::Msg_tag dispatch(Zv::Msg_tag tag, uint32_t label, Zv::Utcb *u) override;
  unsigned buffer_demand() const override { return 1; }

  Dma::Mapper *mapper() const { return _mapper; }

private:
  Zv::Msg_tag map(Zv::Msg_tag tag, Zv::Utcb *u);
  long associate(Zv::Msg_tag tag, Zv::Utcb *u);
  // Removes every mapping and drops the mapper: false when there is none.
  bool dissolve();

  uint32_t _flags = 0;                  // the last association's
  Dma::Mapper *_mapper = nullptr;
  cxx::H_list<Dma_mapping> _mappings;   // newest first
};

}
