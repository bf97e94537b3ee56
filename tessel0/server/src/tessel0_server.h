// The root pager's request handling: one server object that answers page
// faults, the root-pager protocol, gate creation and the meta protocol.
// Clients are known by the label of the gate they call through, shifted
// right by 4. Dispatch works on the UTCB of the IPC layer only.
#pragma once

#include <stdint.h>

#include <zv/msg_tag.h>

#include "ipc_layer.h"
#include "memory_maps.h"

class Node_slab;

class Tessel0_server
{
public:
  enum : uint32_t
  {
    First_gate_slot = 0xc000,
    Gate_slot_step = 0x1000,
    Gate_slot_limit = 0x1000000,
  };

  // Root-pager protocol operations: MR0 = 0xffffff00 | op.
  enum Tessel0_op : uint32_t
  {
    Map_ram = 0x60,
    Map_iomem_uncached = 0x70,
    Map_iomem_cached = 0x80,
    Map_any = 0x90,
    Map_kip = 0xa0,
    Debug_dump = 0xc0,
  };

  Tessel0_server(Ipc_layer *ipc, Memory_maps const &maps, uint32_t kip)
  : _ipc(ipc), _maps(maps), _kip(kip)
  {}

  // The reply tag for a request; map replies also leave MR0 and MR1.
  Zv::Msg_tag dispatch(Zv::Msg_tag tag, uint32_t label);
  // Open wait, then reply and wait, for ever.
  [[noreturn]] void serve();

  uint32_t next_gate_slot() const { return _next_gate_slot; }

private:
  Zv::Msg_tag page_fault(Zv::Msg_tag tag, uint32_t client);
  Zv::Msg_tag tessel0_protocol(Zv::Msg_tag tag, uint32_t client);
  Zv::Msg_tag map_memory_for_client(uint32_t op, uint32_t client);
  Zv::Msg_tag map_any(uint32_t client);
  Zv::Msg_tag debug_dump();
  Zv::Msg_tag gate_factory(Zv::Msg_tag tag);
  Zv::Msg_tag meta_protocol(Zv::Msg_tag tag);

  Ipc_layer *_ipc;
  Memory_maps _maps;
  uint32_t _kip;
  uint32_t _next_gate_slot = First_gate_slot;
};

// An error reply: the negative code in the label, nothing else.
inline Zv::Msg_tag error_reply(long code) { return Zv::Msg_tag(-code, 0, 0, 0); }
