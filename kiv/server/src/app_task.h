// The root task's side of a program it started: the server object behind
// the program's parent capability, the owner of the program's region map,
// of the dataspaces the loader made for it, and of the root task's
// capabilities to its task and main thread. The program's exit tears all
// of it down.
#pragma once

#include <stdint.h>

#include <zv/cap_selector.h>

#include "region_map.h"
#include "server_object.h"
#include "weak_ref.h"

namespace Kiv {

class Allocator;
class Dataspace;

class App_task : public Server_object
{
public:
  // Makes the program's region map from the root allocator and registers
  // it; Zv::Out_of_memory without memory, the kernel's answer without a
  // gate.
  App_task();
  // Deletes the region map, the main thread, the task and the loader's
  // dataspaces.
  ~App_task() override;

  Zv::Msg_tag dispatch(Zv::Msg_tag tag, uint32_t label, Zv::Utcb *u) override;

  Region_map *region_map() const { return _rm.get(); }
  Allocator *allocator() const { return _allocator; }
  // A dataspace that lives as long as the program.
  void own(Dataspace *ds);

  uint32_t task = ZV_INVALID_CAP;
  uint32_t thread = ZV_INVALID_CAP;

private:
  struct Owned;

  Zv::Msg_tag signal(Zv::Msg_tag tag, Zv::Utcb *u);
  void exit(uint32_t value);

  Allocator *_allocator;
  cxx::Weak_ref<Region_map> _rm;
  Owned *_owned = nullptr;
};

}
