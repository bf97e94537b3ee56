/*
 * Serves the requests of a DMA space: associate picks a mapper, map and unmap work through it, and
 * disassociate undoes it all. Requests are checked for protocol, operation and word count before
 * any handler reads the message registers. Mappings live both in the mapper's tree and in this
 * space's list, so taking one away has to clear both.
 */
#include "dma_space.h"

#include <zv/dma_space_protocol.h>
#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/protocols.h>

#include "dataspace.h"
#include "dma_phys_mapper.h"
#include "dma_task_mapper.h"
#include "meta_protocol.h"
#include "type_info.h"

namespace Kiv {

namespace {

constinit Zv::Type_info const dma_space_type{&typeid(Orvu::Dma_space), nullptr, 0,
                                             ZV_PROTO_DMA_SPACE_USER};

enum : uint32_t { Received_cap = 0x38, Item_kind_mask = 0x3e };

// The words each operation reads.
constexpr unsigned need[] = {7, 7, 2, 1};

}

Dma_space::~Dma_space() { dissolve(); }

bool Dma_space::dissolve()
{
  if (!_mapper)
    return false;
  // The remove call covers only the mapper's side; deleting the record takes it off the list,
  // which is what lets the loop reach an end.
  while (Dma_mapping *m = _mappings.front())
    {
      _mapper->remove(m);
      delete m;
    }
  // This may delete the mapper, so it has to follow the last remove.
  _mapper->put();
  _mapper = nullptr;
  return true;
}

Zv::Msg_tag Dma_space::map(Zv::Msg_tag tag, Zv::Utcb *u)
{
  if (!_mapper)
    return error_reply(-ZV_EINVAL);
  unsigned const w = tag.words();
  // The capability item sits right behind the w plain words: its descriptor at values[w], its
  // flexpage with the rights at values[w + 1].
  Dataspace *ds = tag.items() ? Dataspace::from_local_ref(u->values[w], u->values[w + 1]) : nullptr;
  if (!ds)
    return error_reply(-ZV_EINVAL);
  if (!(u->values[w + 1] & ZV_CAP_FPAGE_W))
    return error_reply(-ZV_EPERM);
  // No dataspace reaches 4 GB.
  if (u->values[3])
    return error_reply(-ZV_ERANGE);

  uint32_t size = u->values[4];
  uint64_t dev;
  Dma_mapping *m = _mapper->map(ds, u->values[2], &size, &dev,
                                Malloc_container::owner_of(this));
  m->attrs = u->values[5];
  m->direction = u->values[6];
  _mappings.push_front(m);
  // The bytes mapped can be fewer than asked, so the reply carries them, then the device address
  // as low and high word.
  u->values[0] = size;
  u->values[1] = 0;
  u->values[2] = uint32_t(dev);
  u->values[3] = uint32_t(dev >> 32);
  return Zv::Msg_tag(0, 4, 0, 0);
}

long Dma_space::associate(Zv::Msg_tag tag, Zv::Utcb *u)
{
  _flags = u->values[1];
  // The old association goes first, so a failure further down leaves the space without a mapper.
  dissolve();
  Dma::Mapper *m;
  if (_flags & Zv::Dma::Phys_space)
    m = new (Malloc_container::owner_of(this)) Dma::Phys_mapper;
  else
    {
      unsigned const w = tag.words();
      if (!tag.items() || (u->values[w] & Item_kind_mask) != Received_cap)
        return -ZV_EINVAL;
      m = Dma::Task_mapper::of_received_task();
    }
  // A task mapper may be shared between spaces, so each association counts as one holder.
  m->get();
  _mapper = m;
  return 0;
}

Zv::Msg_tag Dma_space::dispatch(Zv::Msg_tag tag, uint32_t label, Zv::Utcb *u)
{
  switch (tag.label())
    {
    case ZV_PROTO_DMA_SPACE_USER:
      break;
    case ZV_PROTO_META:
      return meta_dispatch(dma_space_type, tag, u);
    default:
      return error_reply(-ZV_EBADPROTO);
    }

  if (long e = check_request(tag))
    return error_reply(e);
  uint32_t const op = u->values[0];
  // Also bounds the index into the need table below.
  if (op > Zv::Dma::Op_disassociate)
    return error_reply(-ZV_ENOSYS);
  if (tag.words() < need[op])
    return error_reply(-ZV_EMSGTOOSHORT);

  switch (op)
    {
    case Zv::Dma::Op_map:
      return map(tag, u);
    case Zv::Dma::Op_unmap:
      if (!_mapper)
        return error_reply(-ZV_EINVAL);
      return error_reply(_mapper->unmap(u->values[2] | uint64_t(u->values[3]) << 32));
    case Zv::Dma::Op_associate:
      if (!(label & ZV_CAP_FPAGE_W))
        return error_reply(-ZV_EPERM);
      return error_reply(associate(tag, u));
    default:
      if (!(label & ZV_CAP_FPAGE_W))
        return error_reply(-ZV_EPERM);
      return error_reply(dissolve() ? 0 : -ZV_ENOENT);
    }
}

}
