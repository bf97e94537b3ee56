/*
 * Keeps an intrusive list of the weak references to an object and takes the object out of service
 * when it dies. The first reference to an object with a gate makes a weakly mapped copy of that
 * gate, and removing the last one releases it.
 */
#include "server_object.h"

#include <zv/cap_selector.h>
#include <zv/protocols.h>

#include "cap_slot_alloc.h"
#include "kernel_calls.h"
#include "null_handler.h"
#include "sys.h"

namespace Kiv {

namespace {

enum : uint32_t { Op_modify_senders = 6 };

// Requests already queued for the object are delivered with the null
// handler as their label.
void relabel_senders(uint32_t object)
{
  Zv::Utcb *u = utcb();
  u->values[0] = Op_modify_senders;
  u->values[1] = 0xfffffffc;
  u->values[2] = object;
  u->values[3] = 0xffffffff;
  u->values[4] = reinterpret_cast<uintptr_t>(&null_handler());
  sys_call(ZV_BASE_THREAD_CAP, Zv::Msg_tag(ZV_PROTO_THREAD, 5, 0, 0));
}

}

void Server_object::clear_weak_refs()
{
  while (cxx::Weak_ref_base *r = _weak_refs)
    {
      _weak_refs = r->_next;
      r->_next = nullptr;
      // A null _pprev marks the reference as unlinked, so a later remove_weak_ref leaves the list
      // alone.
      r->_pprev = nullptr;
      r->_obj = nullptr;
    }
}

Server_object::~Server_object()
{
  clear_weak_refs();
  if (!(_weak_copy & ZV_INVALID_CAP_BIT))
    release_cap(_weak_copy, Unmap_delete_cap);
  _weak_copy = ZV_INVALID_CAP;
  if (!(_cap & ZV_INVALID_CAP_BIT))
    {
      // The gate goes first, so that no new request can arrive through it with this address once
      // the queued ones are relabelled.
      release_cap(_cap, Unmap_delete_object);
      relabel_senders(reinterpret_cast<uintptr_t>(this));
    }
  clear_weak_refs();
  unlink();
}

void Server_object::add_weak_ref(cxx::Weak_ref_base *r)
{
  if (!_weak_refs && !(_cap & ZV_INVALID_CAP_BIT))
    {
      _weak_copy = Cap_slot_alloc::instance().alloc();
      if (!(_weak_copy & ZV_INVALID_CAP_BIT))
        task_map(ZV_BASE_TASK_CAP, _weak_copy | Map_weak, (_cap & ~0xfffU) | 0x3f);
    }
  // _pprev holds the address of whichever pointer leads to this reference, the list head or a
  // neighbour's _next, so removal needs no walk through the list.
  r->_next = _weak_refs;
  if (_weak_refs)
    _weak_refs->_pprev = &r->_next;
  r->_pprev = &_weak_refs;
  r->_obj = this;
  _weak_refs = r;
}

void Server_object::remove_weak_ref(cxx::Weak_ref_base *r)
{
  if (r->_pprev)
    {
      *r->_pprev = r->_next;
      if (r->_next)
        r->_next->_pprev = r->_pprev;
    }
  r->_next = nullptr;
  r->_pprev = nullptr;
  r->_obj = nullptr;
  if (!_weak_refs && !(_weak_copy & ZV_INVALID_CAP_BIT))
    {
      release_cap(_weak_copy, Unmap_delete_cap);
      _weak_copy = ZV_INVALID_CAP;
    }
}

}
