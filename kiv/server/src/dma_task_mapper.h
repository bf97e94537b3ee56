// The mapper of devices behind a translation unit: it maps dataspace
// memory into a DMA task, the address space the unit uses, at device
// addresses of its choosing in its window. All DMA spaces associated with
// one DMA task share its mapper.
#pragma once

#include <stdint.h>

#include "dma_mapper.h"
#include "h_list.h"

namespace Kiv { namespace Dma {

class Task_mapper : public Mapper, public cxx::H_list_item_t<Task_mapper>
{
public:
  enum : uint32_t { Window_start = 0x100000, Window_end = 0xffffffff };

  // Over the DMA task in the slot of sel, which the mapper then owns; it
  // joins the list of all task mappers.
  explicit Task_mapper(uint32_t sel);
  // Gives the slot back and deletes the capability.
  ~Task_mapper() override;

  // Each mapping starts at a 2 MB boundary of the window, from the page
  // that holds the offset: -34 out of bounds, -12 without room, or the
  // error of the dataspace or of the map into the DMA task.
  Dma_mapping *map(Dataspace *ds, uint32_t offset, uint32_t *size, uint64_t *dev,
                   Malloc_container *c) override;
  // Also revokes the range from the DMA task.
  void remove(Dma_mapping *m) override;

  uint32_t task() const { return _task; }

  // The mapper of the DMA task in the receive slot, made when none has
  // it: raises -12 without a slot or memory.
  static Task_mapper *of_received_task();
  static cxx::H_list<Task_mapper> &all();

private:
  // The lowest free device address for length bytes, or 0.
  uint32_t find_room(uint32_t length) const;

  uint32_t _task;
};

}}
