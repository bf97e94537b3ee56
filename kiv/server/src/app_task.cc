/*
 * Holds what the root task keeps for one started program, its region map, thread, task and
 * dataspaces, and tears them down when the program signals its exit. dispatch() passes a parent
 * signal to signal(), which calls exit(), and that deletes the object.
 */
#include "app_task.h"

#include <zv/error_codes.h>
#include <zv/parent_protocol.h>
#include <zv/protocols.h>

#include "allocator.h"
#include "basic_ostream.h"
#include "dataspace.h"
#include "kernel_calls.h"
#include "meta_protocol.h"
#include "object_pool.h"
#include "region_map.h"
#include "type_info.h"

namespace Kiv {

namespace {

constinit Zv::Type_info const parent_type{&typeid(Orvu::Parent), nullptr, 0, ZV_PROTO_PARENT};

}

struct App_task::Owned : Heap_object
{
  Owned *next;
  Dataspace *ds;
};

App_task::App_task() : _allocator(&Allocator::root_allocator())
{
  auto *rm = new (&_allocator->container()) Region_map;
  rm->link_behind(_allocator);
  // The weak reference lets the destructor tell whether the region map has already gone.
  rm->add_weak_ref(&_rm);
  try { Object_pool::instance().register_server_object(rm); }
  catch (...)
    {
      // A constructor that throws gets no destructor call, so the region map is cleaned up here.
      rm->remove_weak_ref(&_rm);
      delete rm;
      throw;
    }
  // The program's capability is the one that keeps the gate.
  gate_dec_refcnt(rm->obj_cap() & ~uint32_t(Pool_made));
}

App_task::~App_task()
{
  if (Region_map *rm = _rm.get())
    {
      rm->remove_weak_ref(&_rm);
      delete rm;
    }
  release_cap(thread, Unmap_delete_object);
  release_cap(task, Unmap_delete_object);
  while (Owned *o = _owned)
    {
      // Unlinked first, so that _owned does not point at a deleted node.
      _owned = o->next;
      delete o->ds;
      delete o;
    }
}

void App_task::own(Dataspace *ds)
{
  Owned *o = new (Malloc_container::owner_of(this)) Owned;
  o->next = _owned;
  o->ds = ds;
  _owned = o;
}

void App_task::exit(uint32_t value)
{
  if (value && Zv::cout.iob)
    {
      // Hex is meant for the task alone; the exit value prints in the mode found here.
      int const mode = Zv::cout.iob->int_mode;
      Zv::cout << "KIV: task " << Zv::hex << reinterpret_cast<unsigned long>(this);
      Zv::cout.iob->int_mode = mode;
      Zv::cout << " exited with " << static_cast<unsigned long>(value) << "\n";
    }
  // No member may be touched after this, so signal() goes on to return a constant reply.
  delete this;
}

Zv::Msg_tag App_task::signal(Zv::Msg_tag tag, Zv::Utcb *u)
{
  if (tag.words() < 3)
    return error_reply(-ZV_EMSGTOOSHORT);
  // Other signals get a success reply and change nothing.
  if (u->values[1] != Zv::Parent::Sig_exit)
    return Zv::Msg_tag(0, 0, 0, 0);
  // The program gets no answer: it is gone, and so is this object.
  exit(u->values[2]);
  return error_reply(-ZV_ENOREPLY);
}

Zv::Msg_tag App_task::dispatch(Zv::Msg_tag tag, uint32_t, Zv::Utcb *u)
{
  switch (tag.label())
    {
    case ZV_PROTO_PARENT:
      if (long e = check_request(tag))
        return error_reply(e);
      if (u->values[0] != Zv::Parent::Op_signal)
        return error_reply(-ZV_ENOSYS);
      return signal(tag, u);
    case ZV_PROTO_META:
      return meta_dispatch(parent_type, tag, u);
    default:
      return error_reply(-ZV_EBADPROTO);
    }
}

}
