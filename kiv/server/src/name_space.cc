#include "name_space.h"

#include <string.h>

#include <zv/error_codes.h>
#include <zv/protocols.h>

#include "basic_ostream.h"
#include "malloc_container.h"
#include "meta_protocol.h"
#include "runtime_error.h"
#include "type_info.h"

namespace Kiv {

namespace {

constinit Zv::Type_info const namespace_type{&typeid(Orvu::Namespace), nullptr, 0,
                                             ZV_PROTO_NAMESPACE};

}

// ------------------------------------------------------------------ Entry

int Entry::Tree_traits::compare(Key const &a, Key const &b)
{
  int const c = memcmp(a.name, b.name, a.len < b.len ? a.len : b.len);
  if (c)
    return c;
  return a.len < b.len ? -1 : a.len > b.len ? 1 : 0;
}

Entry::Entry(char const *name, unsigned len, uint32_t flags) : _len(len), _flags(flags)
{
  _name = static_cast<char *>(Malloc_container::owner_of(this)->alloc_or_throw(len + 1, 1));
  memcpy(_name, name, len);
  _name[len] = 0;
}

Entry::~Entry()
{
  Malloc_container::owner_of(_name)->free(_name);
  if (Server_object *o = _ref.get())
    o->remove_weak_ref(&_ref);
}

void Entry::set_cap(uint32_t sel)
{
  _cap = sel;
  _flags = (_flags & ~(F_valid | F_local)) | F_valid;
}

void Entry::set_object(Server_object *o)
{
  o->add_weak_ref(&_ref);
  _flags |= F_valid | F_local;
}

uint32_t Entry::cap() const
{
  if (!is_local())
    return _cap;
  Server_object const *o = _ref.get();
  return o ? o->obj_cap() & ~uint32_t(Zv::Epiface::Pool_made) : uint32_t(ZV_INVALID_CAP);
}

// ------------------------------------------------------------- Name_space

Name_space::~Name_space() { _tree.clear([](Entry *e) { delete e; }); }

Entry *Name_space::find(char const *name, unsigned len) const { return _tree.find({name, len}); }

bool Name_space::insert(Entry *n) { return !_tree.insert(n); }

void Name_space::dump(bool recursive, unsigned indent) const
{
  _tree.for_each([&](Entry const *e) {
    for (unsigned i = 0; i < indent; ++i)
      Zv::cout << "  ";
    Zv::cout << "  " << e->name() << " -> " << "[C:" << Zv::hex << e->cap() << "]";
    if (e->is_local())
      Zv::cout << " o=" << static_cast<void const *>(e->object());
    Zv::cout << Zv::dec << " f=" << e->flags() << "\n";
    if (recursive)
      if (auto const *ns = dynamic_cast<Name_space const *>(e->object()))
        ns->dump(true, indent + 1);
  });
}

Entry *Name_space::new_static_entry(char const *name, uint32_t flags)
{
  unsigned const len = unsigned(strlen(name));
  if (find(name, len))
    return nullptr;
  return new (Malloc_container::owner_of(this)) Entry(name, len, flags | Entry::F_static);
}

void Name_space::add_static_entry(char const *name, uint32_t flags, Server_object *o)
{
  if (Entry *e = new_static_entry(name, flags))
    {
      e->set_object(o);
      insert(e);
    }
}

void Name_space::add_static_cap(char const *name, uint32_t flags, uint32_t sel)
{
  if (Entry *e = new_static_entry(name, flags))
    {
      e->set_cap(sel);
      insert(e);
    }
}

Zv::Msg_tag Name_space::dispatch(Zv::Msg_tag tag, uint32_t, Zv::Utcb *u)
{
  switch (tag.label())
    {
    case ZV_PROTO_NAMESPACE:
      if (long e = check_request(tag))
        return error_reply(e);
      // Queries, registration and removal come with the name-space
      // protocol; until then no operation is offered.
      return error_reply(-ZV_ENOSYS);
    case ZV_PROTO_META:
      return meta_dispatch(namespace_type, tag, u);
    default:
      return error_reply(-ZV_EBADPROTO);
    }
}

Name_space &root_name_space()
{
  static Name_space *ns = new Name_space;
  return *ns;
}

void register_root_entry(char const *name, uint32_t flags, uint32_t sel)
{ root_name_space().add_static_cap(name, flags, sel); }

}
