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

int compare(char const *a, unsigned alen, char const *b, unsigned blen)
{
  int const c = memcmp(a, b, alen < blen ? alen : blen);
  if (c)
    return c;
  return alen < blen ? -1 : alen > blen ? 1 : 0;
}

}

// ------------------------------------------------------------------ Entry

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

Name_space::~Name_space() { delete_tree(_root); }

void Name_space::delete_tree(Entry *e)
{
  if (!e)
    return;
  delete_tree(e->_left);
  delete_tree(e->_right);
  delete e;
}

Entry *Name_space::find(char const *name, unsigned len) const
{
  Entry *e = _root;
  while (e)
    {
      int const c = compare(name, len, e->_name, e->_len);
      if (!c)
        return e;
      e = c < 0 ? e->_left : e->_right;
    }
  return nullptr;
}

Entry *Name_space::rotate_left(Entry *a)
{
  Entry *b = a->_right;
  a->_right = b->_left;
  b->_left = a;
  return b;
}

Entry *Name_space::rotate_right(Entry *a)
{
  Entry *b = a->_left;
  a->_left = b->_right;
  b->_right = a;
  return b;
}

bool Name_space::insert(Entry *n)
{
  constexpr uint8_t L = Entry::Left_taller, R = Entry::Right_taller, B = Entry::Balanced;
  // The path from the root, with the side taken at each step.
  Entry **path[64];
  uint8_t side[64];
  unsigned depth = 0;
  Entry **at = &_root;
  while (*at)
    {
      int const c = compare(n->_name, n->_len, (*at)->_name, (*at)->_len);
      if (!c)
        return false;
      path[depth] = at;
      side[depth] = c < 0 ? L : R;
      at = c < 0 ? &(*at)->_left : &(*at)->_right;
      ++depth;
    }
  *at = n;

  // Back up the path while subtrees grow.
  while (depth--)
    {
      Entry **pa = path[depth];
      Entry *a = *pa;
      uint8_t const s = side[depth];
      if (a->_balance == B)
        {
          a->_balance = s;
          continue;                      // grew: go on upwards
        }
      if (a->_balance != s)
        {
          a->_balance = B;               // the shorter side caught up
          break;
        }
      // Too tall on side s: one or two rotations.
      Entry *b = s == L ? a->_left : a->_right;
      if (b->_balance == s)
        {
          *pa = s == L ? rotate_right(a) : rotate_left(a);
          a->_balance = b->_balance = B;
        }
      else
        {
          Entry *c = s == L ? b->_right : b->_left;
          if (s == L)
            {
              a->_left = rotate_left(b);
              *pa = rotate_right(a);
            }
          else
            {
              a->_right = rotate_right(b);
              *pa = rotate_left(a);
            }
          uint8_t const other = s == L ? R : L;
          a->_balance = c->_balance == s ? other : B;
          b->_balance = c->_balance == other ? s : B;
          c->_balance = B;
        }
      break;
    }
  return true;
}

void Name_space::dump_tree(Entry const *e, bool recursive, unsigned indent)
{
  if (!e)
    return;
  dump_tree(e->_left, recursive, indent);
  for (unsigned i = 0; i < indent; ++i)
    Zv::cout << "  ";
  Zv::cout << "  " << e->_name << " -> " << "[C:" << Zv::hex << e->cap() << "]";
  if (e->is_local())
    Zv::cout << " o=" << static_cast<void const *>(e->object());
  Zv::cout << Zv::dec << " f=" << e->_flags << "\n";
  if (recursive)
    if (auto const *ns = dynamic_cast<Name_space const *>(e->object()))
      ns->dump(true, indent + 1);
  dump_tree(e->_right, recursive, indent);
}

void Name_space::dump(bool recursive, unsigned indent) const { dump_tree(_root, recursive, indent); }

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
