// An allocator: the factory of the objects the root task makes for its
// clients (dataspaces, name spaces, region maps, DMA spaces, logs,
// scheduler proxies, further allocators), each paid from the allocator's
// quota. Its objects follow it in the object pool's life list and die
// with it.
#pragma once

#include <stdint.h>

#include "q_alloc.h"
#include "server_object.h"

namespace Kiv {

class Dataspace;

class Allocator : public Server_object
{
public:
  Allocator(uint32_t limit, uint32_t sched_prio_limit);
  // Deletes the objects it made, then gives its limit back to the quota
  // that paid for it.
  ~Allocator() override;

  Zv::Msg_tag dispatch(Zv::Msg_tag tag, uint32_t label, Zv::Utcb *u) override;

  // Flags bit 0 or 1: contiguous memory at page shift max(align, 12), or
  // max(align, 21) with bit 2; otherwise page by page. The dataspace is
  // linked behind the allocator, not yet registered.
  Dataspace *create_dataspace(long size, uint32_t flags, unsigned align);

  Q_alloc &container() { return _qalloc; }
  Quota const &quota() const { return _qalloc.quota(); }

  // The quota, and the page allocator's free list.
  void debug_dump() const;

  // Made on first use, without limit, at the head of the life list.
  static Allocator &root_allocator();

private:
  Zv::Msg_tag create(Zv::Msg_tag tag, uint32_t label, Zv::Utcb *u);
  Server_object *make(Zv::Utcb const *u, unsigned words);
  // Registers an object made by this allocator: its selector.
  uint32_t publish(Server_object *o);

  Q_alloc _qalloc;
  uint32_t _sched_prio_limit;
};

}
