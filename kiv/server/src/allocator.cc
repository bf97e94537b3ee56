/*
 * Makes server objects on request and charges them to this allocator's quota. A factory message
 * goes from dispatch() through create() to make(), which parses the arguments, builds the object
 * and links it behind the allocator in the life list; publish() then registers it and create()
 * replies with a capability. The destructor finds the objects through that link, so a new kind of
 * object needs it too. Failures in make() and publish() leave as exceptions, while the request
 * checks in create() and dispatch() return error replies.
 */
#include "allocator.h"

#include <assert.h>

#include <zv/error_codes.h>
#include <zv/map_item.h>
#include <zv/protocols.h>

#include "dataspace_anon.h"
#include "dataspace_noncont.h"
#include "dbg.h"
#include "dma_space.h"
#include "factory_args.h"
#include "kernel_calls.h"
#include "log.h"
#include "meta_protocol.h"
#include "name_space.h"
#include "object_pool.h"
#include "page_alloc.h"
#include "region_map.h"
#include "runtime_error.h"
#include "sched_proxy.h"
#include "sys.h"
#include "type_info.h"

namespace Kiv {

namespace {

enum : long { Proto_debug_obj = -19 };
enum : uint32_t
{
  Root_prio_limit = 300000,
  Access = 7,                           // what an allocator's dataspaces allow
  Contiguous = 3, Super_pages = 4,      // dataspace flags
  Max_shift = 31,                       // the largest granularity of the space
  Default_colour = 7,
};

constinit Zv::Type_info const factory_type{&typeid(Zv::Factory), nullptr, 0, ZV_PROTO_FACTORY};
constinit Zv::Type_info const debug_type{&typeid(Orvu::Debug_obj), nullptr, 0, ZV_PROTO_DEBUG};
constinit Zv::Type_info const *const allocator_bases[] = {&factory_type, &debug_type};
constinit Zv::Type_info const allocator_type{&typeid(Orvu::Debug_obj_t<Zv::Factory>),
                                             allocator_bases, 2, Proto_debug_obj};

constinit Dbg const dump_printer(Dbg::Info, "KIV", "mem_alloc");
constinit Dbg const leak_printer(Dbg::Warn | Dbg::Server, "KIV");

}

Allocator::Allocator(uint32_t limit, uint32_t sched_prio_limit)
: _qalloc(limit), _sched_prio_limit(sched_prio_limit)
{}

Allocator::~Allocator()
{
  assert(linked());
  // Behind the allocator stand the objects it made, each sub-allocator
  // followed by its own.
  while (Server_object *o = next_item())
    {
      // An item with another owner ends this allocator's run in the list. A sub-allocator is met
      // before its own objects and its destructor removes them, so the item that follows is again
      // one of ours or the end.
      if (Malloc_container::owner_of(o) != &_qalloc)
        break;
      delete o;
    }
  if (_qalloc.quota().used())
    leak_printer.printf("WARNING: destroyed allocator still holds resources.\n");
  _qalloc.reparent(Malloc_container::owner_of(this));
}

Allocator &Allocator::root_allocator()
{
  static Allocator *root = [] {
    // Allocators built in make() get a scheduler limit of 0, so they cannot make scheduler proxies
    // as this one can.
    Allocator *a = new (&kiv_alloc()) Allocator(Quota::No_limit, Root_prio_limit);
    Object_pool::instance().life().push_front(a);
    return a;
  }();
  return *root;
}

void Allocator::debug_dump() const
{
  // The board's C library knows no %zu.
  Quota const &q = quota();
  unsigned long const used = q.used(), limit = q.limit();
  if (q.limit() == Quota::No_limit)
    dump_printer.printf("quota: no limit, used: %lu bytes (%lu MB)\n", used, used >> 20);
  else
    dump_printer.printf("quota: limit: %lu bytes (%lu MB), used: %lu bytes (%lu MB), "
                        "avail: %lu bytes (%lu MB)\n", limit, limit >> 20, used, used >> 20,
                        limit - used, (limit - used) >> 20);
  unsigned long const avail = Page_alloc::instance().avail();
  dump_printer.printf("global: avail: %lu bytes (%lu MB)\n", avail, avail >> 20);
  dump_printer.printf("global physical free list:\n");
  Page_alloc::instance().dump(dump_printer);
}

Dataspace *Allocator::create_dataspace(long size, uint32_t flags, unsigned align)
{
  if (size == 0)
    throw Zv::Runtime_error(-ZV_ERANGE, "stack too small");
  Dataspace *d;
  if (flags & Contiguous)
    {
      // No granularity beyond the 32-bit space can be had.
      if (align > Max_shift)
        throw Zv::Runtime_error(-ZV_EINVAL, "granularity too large");
      // With align 0 the shift is 12, or 21 with Super_pages; align 24 stays 24 in both cases.
      unsigned const least = flags & Super_pages ? 21 : 12;
      d = new (&_qalloc) Dataspace_anon(size, Access, align > least ? align : least);
    }
  else
    {
      // The cast below would turn -4096 into 4294963200. The contiguous branch hands a negative
      // size on as it is.
      if (size < 0)
        throw Zv::Runtime_error(-ZV_ERANGE, "invalid size");
      d = Dataspace_noncont::create(&_qalloc, uint32_t(size), Access);
    }
  d->link_behind(this);
  return d;
}

Server_object *Allocator::make(Zv::Utcb const *u, unsigned words)
{
  Factory_args a;
  if (long e = a.parse(u, words))
    Zv::throw_error(e);

  Server_object *o;
  switch (int32_t(u->values[0]))
    {
    case ZV_PROTO_DATASPACE:
      if (!a.is_integer(0))
        Zv::throw_error(-ZV_EINVAL);
      // create_dataspace() has already linked the object, so this case returns instead of reaching
      // the link at the end. Flags and alignment left out count as 0, which gives a page-by-page
      // dataspace.
      return create_dataspace(int32_t(a.integer(0, 0)), a.integer(1, 0), a.integer(2, 0));

    case ZV_PROTO_NAMESPACE:
      o = new (&_qalloc) Name_space;
      break;

    case ZV_PROTO_RM:
      o = new (&_qalloc) Region_map;
      break;

    case ZV_PROTO_DMA_SPACE_USER:
      o = new (&_qalloc) Dma_space;
      break;

    case ZV_PROTO_SCHEDULER:
      {
        if (!_sched_prio_limit)
          Zv::throw_error(-ZV_ENODEV);
        if (!a.is_integer(0) || !a.is_integer(1))
          Zv::throw_error(-ZV_EINVAL);
        uint32_t const limit = a.integer(0, 0), base = a.integer(1, 0);
        if (limit > _sched_prio_limit || base > _sched_prio_limit)
          Zv::throw_error(-ZV_ERANGE);
        // The range must not be empty: base 10 with limit 11 passes, base 10 with limit 10 does
        // not, and limit 0 fails for every base.
        if (limit <= base)
          Zv::throw_error(-ZV_EINVAL);
        auto *p = new (&_qalloc) Sched_proxy;
        p->set_priorities(base, limit);
        p->set_allowed_cpus(a.integer(2, ~0U));
        o = p;
        break;
      }

    case ZV_PROTO_LOG:
      {
        if (!a.is_string(0))
          Zv::throw_error(-ZV_EINVAL);
        Factory_args::Arg const *tag = a.at(0), *c = a.at(1);
        // No second argument leaves 7, an empty string gives 0, and an integer keeps its low 8
        // bits, so 257 becomes 1.
        uint8_t colour = Default_colour;
        if (c && c->is_string())
          colour = c->length() ? color_from_letter(c->string()) : 0;
        else if (c && c->is_integer())
          colour = uint8_t(c->integer());
        o = new (&_qalloc) LLog(tag->string(), tag->length(), colour);
        break;
      }

    case ZV_PROTO_FACTORY:
      {
        uint32_t const limit = a.integer(0, 0);
        if (!a.is_integer(0) || int32_t(limit) < 1)
          Zv::throw_error(-ZV_EINVAL);
        // The whole limit is reserved before anything is made from it: a sub-allocator of 1048576
        // bytes takes that much from this quota at once. The object itself is charged by the new
        // below.
        if (!_qalloc.quota().alloc(limit))
          Zv::throw_out_of_memory();
        try { o = new (&_qalloc) Allocator(limit, 0); }
        catch (...)
          {
            // No allocator came into being that could give the limit back, so the reservation is
            // undone here.
            _qalloc.quota().free(limit);
            throw;
          }
        break;
      }

    default:
      Zv::throw_error(-ZV_ENODEV);
    }
  o->link_behind(this);
  return o;
}

uint32_t Allocator::publish(Server_object *o)
{
  uint32_t sel;
  try { sel = Object_pool::instance().register_server_object(o); }
  catch (...)
    {
      // The object is already linked but was not registered; without this delete it would hold its
      // quota until the allocator dies.
      delete o;
      throw;
    }
  // The gate goes when the client's last capability does.
  gate_dec_refcnt(sel);
  return sel;
}

Zv::Msg_tag Allocator::create(Zv::Msg_tag tag, uint32_t label, Zv::Utcb *u)
{
  if (!(label & ZV_CAP_FPAGE_S))
    return error_reply(-ZV_EPERM);
  if (long e = check_request(tag))
    return error_reply(e);
  // make() reads the arguments from the same message block that put() fills with the reply, so the
  // order is fixed.
  uint32_t const sel = publish(make(u, tag.words()));
  Zv::Map_item::obj(sel, ZV_CAP_FPAGE_RWSD).put(u, 0);
  return Zv::Msg_tag(0, 0, 1, 0);
}

Zv::Msg_tag Allocator::dispatch(Zv::Msg_tag tag, uint32_t label, Zv::Utcb *u)
{
  switch (tag.label())
    {
    case ZV_PROTO_FACTORY:
      return create(tag, label, u);
    case ZV_PROTO_DEBUG:
      if (long e = check_request(tag))
        return error_reply(e);
      debug_dump();
      return Zv::Msg_tag(0, 0, 0, 0);
    case ZV_PROTO_META:
      return meta_dispatch(allocator_type, tag, u);
    default:
      return error_reply(-ZV_EBADPROTO);
    }
}

}
