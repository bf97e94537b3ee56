/*
 * Keeps names in a tree and maps each to a server object of this task or to a capability selector.
 * dispatch checks a request and passes it to query, register_entry or unlink; resolve, dump and
 * the add_static_* methods serve the task itself. An Entry holds either a selector or a weak
 * reference to an object, told apart by F_local, and cap() gives the selector for both. Entries
 * and their name strings come from the heap container that holds the name space, so a Name_space
 * has to lie on that heap.
 */
#include "name_space.h"

#include <assert.h>
#include <string.h>

#include <typeinfo>

#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/namespace_protocol.h>
#include <zv/protocols.h>

#include "basic_ostream.h"
#include "cap_slot_alloc.h"
#include "dbg.h"
#include "fatal.h"
#include "kernel_calls.h"
#include "malloc_container.h"
#include "meta_protocol.h"
#include "runtime_error.h"
#include "type_info.h"

namespace Kiv {

namespace {

constinit Zv::Type_info const namespace_type{&typeid(Orvu::Namespace), nullptr, 0,
                                             ZV_PROTO_NAMESPACE};

enum : uint32_t
{
  // The kinds of a received item's first word (bits 1-5).
  Item_kind = 0x3e,
  Item_local = 0x3c,                    // the kernel delivered the gate's label
  Item_mapped = 0x38,                   // the capability went to the receive slot
  Item_own = 0x3e,                      // sent by the root task to itself
  // The three kinds above carry this bit as well, so it has to be tested after them.
  Item_present = 8,                     // any other item
  Max_name = 252,
};

// A name copied out of the message registers, which the answer
// overwrites.
struct Name
{
  char buf[Max_name];
  unsigned len;

  // at is the register where the text starts. Callers run name_fits first, so the copied bytes lie
  // within the message; longer names are cut to Max_name.
  Name(Zv::Utcb const *u, unsigned at, uint32_t len_word)
  : len(len_word < Max_name ? len_word : Max_name)
  { memcpy(buf, &u->values[at], len); }

  // The length of the first component: up to the first "/".
  unsigned first() const
  {
    void const *s = memchr(buf, '/', len);
    return s ? unsigned(static_cast<char const *>(s) - buf) : len;
  }
};

// The name's length word at MR[at]: -1 and lengths beyond the message's
// words from MR[at + 1] on are refused.
bool name_fits(Zv::Msg_tag tag, Zv::Utcb const *u, unsigned at)
{
  // Also keeps the subtraction below from wrapping: with 5 words and at = 1 the name may have (5 -
  // 1 - 1) * 4 = 12 bytes.
  if (tag.words() <= at)
    return false;
  uint32_t const len = u->values[at];
  return len != ~0U && len <= (tag.words() - at - 1) * 4;
}

// Whether the capability is gone: the invalid selector, or the kernel
// knows no capability in its slot.
bool cap_gone(uint32_t sel) { return (sel & ZV_INVALID_CAP_BIT) || !cap_is_valid(sel); }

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
  // A slot that set_cap_copy took belongs to the entry and is released with it; a selector given
  // to set_cap is left alone.
  if (_flags & F_own_slot)
    release_cap(_cap, Unmap_delete_cap);
  // A living object still knows the address of _ref and must drop it before this memory goes away.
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
  // The reference is weak: the entry does not keep the object alive, and _ref.get() answers null
  // once it has died.
  o->add_weak_ref(&_ref);
  _flags |= F_valid | F_local;
}

// Turns a gate label back into its object: the two low bits are cut off as rights, the rest is the
// address. A zero address, or an object that is no Server_object, raises -ZV_EINVAL.
void Entry::set_epiface(uint32_t label)
{
  assert(!is_valid());
  // The kernel hands out the labels of gates bound to the root task's
  // thread, and those are server objects.
  Server_object *o = label & ~3U
    ? dynamic_cast<Server_object *>(reinterpret_cast<Zv::Epiface *>(label & ~3U)) : nullptr;
  if (!o)
    Zv::throw_error(-ZV_EINVAL);
  set_object(o);
  // Rights the sender's capability lacks are not handed on.
  _flags &= ~(~label & (ZV_CAP_FPAGE_W | ZV_CAP_FPAGE_S));
}

void Entry::set_cap_copy()
{
  assert(!is_valid());
  uint32_t const slot = Cap_slot_alloc::instance().alloc();
  // Without a slot the received capability would be lost behind an
  // answer of success.
  if (slot & ZV_INVALID_CAP_BIT)
    Zv::throw_out_of_memory();
  // A grant moves the capability, which leaves the receive slot empty for the next message while
  // the entry owns a slot of its own.
  task_map(ZV_BASE_TASK_CAP, slot | Map_grant,
           (Cap_slot_alloc::Receive_slot << ZV_CAP_SHIFT) | 0x3f);
  _cap = slot;
  _flags = (_flags & ~(F_valid | F_local | F_own_slot)) | F_valid | F_own_slot;
}

uint32_t Entry::cap() const
{
  if (!is_local())
    return _cap;
  Server_object const *o = _ref.get();
  return o ? o->obj_cap() & ~uint32_t(Zv::Epiface::Pool_made) : uint32_t(ZV_INVALID_CAP);
}

unsigned Entry::rights() const
{
  unsigned r = ZV_CAP_FPAGE_R;
  if ((_flags & Zv::Ns::Rw) == Zv::Ns::Rw)
    r |= ZV_CAP_FPAGE_W;
  if (_flags & Zv::Ns::Strong)
    r |= ZV_CAP_FPAGE_S;
  return r;
}

// ------------------------------------------------------------- Name_space

Name_space::~Name_space() { _tree.clear([](Entry *e) { delete e; }); }

Entry *Name_space::find(char const *name, unsigned len) const { return _tree.find({name, len}); }

bool Name_space::insert(Entry *n) { return !_tree.insert(n); }

void Name_space::remove(Entry *e)
{
  _tree.remove(Entry::Tree_traits::key_of(e));
  delete e;
}

// Resolves the first component and leaves the rest to the caller: the answer carries the entry's
// capability and the text that remains. A known name that has no capability yet, or whose object
// has died, gives -ZV_EAGAIN; an unknown name gives -ZV_ENOENT.
Zv::Msg_tag Name_space::query(Zv::Msg_tag tag, Zv::Utcb *u)
{
  if (!name_fits(tag, u, 1))
    return error_reply(-ZV_EMSGTOOSHORT);
  Name const name(u, 2, u->values[1]);
  unsigned const n = name.first();

  Entry *e = find(name.buf, n);
  if (!e)
    return error_reply(-ZV_ENOENT);
  if (!e->is_valid() || (e->is_local() && !e->object()))
    return error_reply(-ZV_EAGAIN);
  uint32_t const sel = e->cap();
  if (cap_gone(sel))
    {
      if (!e->is_static())
        remove(e);
      return error_reply(-ZV_ENOENT);
    }

  // "rom/orvu" splits at n = 3, leaving 8 - 3 - 1 = 4 bytes; these fill one word, so words is 2 +
  // 1 = 3 and the item follows in registers 3 and 4.
  unsigned const rest = n < name.len ? name.len - n - 1 : 0;
  long const result = rest ? long(Zv::Ns::Partly_resolved) : 0;
  unsigned const words = 2 + (rest + 3) / 4;
  if (rest > Zv::Ns::Max_name || words + 2 > Zv::Utcb::Max_words)
    return error_reply(-ZV_EMSGTOOLONG);
  unsigned const rights = e->rights();
  if (ns.on())
    ns.printf(" result = %lx flgs=%x strg=%d\n", (unsigned long)result, rights,
              int((e->flags() >> 1) & 1));
  u->values[0] = 0;
  u->values[1] = rest;
  memcpy(&u->values[2], name.buf + n + 1, rest);
  u->values[words] = ZV_ITEM_MAP;
  u->values[words + 1] = (sel & ZV_FPAGE_ADDR_MASK) | 0x30 | rights;
  return Zv::Msg_tag(result, words, 1, 0);
}

// Null means the name is free. A taken name may be replaced when its entry leads nowhere or the
// caller asked for Overwrite; otherwise an exception refuses it, for static entries even with
// Overwrite.
Entry *Name_space::find_replaceable(char const *name, unsigned len, uint32_t reg_flags) const
{
  Entry *e = find(name, len);
  if (!e)
    return nullptr;
  if (e->is_static())
    throw Zv::Element_already_exists();
  if (!e->is_valid() || (e->is_local() && !e->object()) || (reg_flags & Zv::Ns::Overwrite)
      || cap_gone(e->cap()))
    return e;
  throw Zv::Element_already_exists();
}

// Builds the new entry completely before the old one is touched, so a failure on the way leaves
// the name as it was. Without an item the entry is a placeholder: query answers -ZV_EAGAIN for it,
// and a later registration may fill the name.
Zv::Msg_tag Name_space::register_entry(Zv::Msg_tag tag, uint32_t label, Zv::Utcb *u)
{
  if (!(label & ZV_CAP_FPAGE_W))
    return error_reply(-ZV_EPERM);
  if (!name_fits(tag, u, 2))
    return error_reply(-ZV_EMSGTOOSHORT);
  uint32_t const reg_flags = u->values[1];
  Name const name(u, 3, u->values[2]);
  // An item's two words follow the message words; check_request in dispatch has made sure that
  // both lie within the registers.
  uint32_t const w0 = tag.items() ? u->values[tag.words()] : 0;
  uint32_t const w1 = tag.items() ? u->values[tag.words() + 1] : 0;

  if (!name.len || name.first() != name.len || (w0 & Item_kind) == Item_own)
    return error_reply(-ZV_EINVAL);
  Entry *old = find_replaceable(name.buf, name.len, reg_flags);

  Entry *e = new (Malloc_container::owner_of(this))
    Entry(name.buf, name.len, reg_flags & Entry::F_rights);
  try
    {
      if ((w0 & Item_kind) == Item_local)
        e->set_epiface(w1);
      else if ((w0 & Item_kind) == Item_mapped)
        e->set_cap_copy();
      else if (w0 & Item_present)
        Zv::throw_error(-ZV_EINVAL);
    }
  catch (...)
    {
      delete e;
      throw;
    }

  if (old)
    remove(old);
  // The name is free now: a tree that refuses it is broken.
  if (!insert(e))
    abort_early(KIV_ASSERTION("register_entry", "r"));
  return Zv::Msg_tag(0, 0, 0, 0);
}

Zv::Msg_tag Name_space::unlink(Zv::Msg_tag tag, uint32_t label, Zv::Utcb *u)
{
  if (!(label & ZV_CAP_FPAGE_W))
    return error_reply(-ZV_EPERM);
  if (!name_fits(tag, u, 1))
    return error_reply(-ZV_EMSGTOOSHORT);
  Name const name(u, 2, u->values[1]);
  Entry *e = find(name.buf, name.first());
  if (!e)
    return error_reply(-ZV_ENOENT);
  if (e->is_static())
    return error_reply(-ZV_EACCESS);
  remove(e);
  return Zv::Msg_tag(0, 0, 0, 0);
}

// Walks a path inside this task: each component but the last must be a local entry whose object is
// a Name_space, and the last must be local too; otherwise the answer is null. The entry found may
// have lost its object, so a caller has to check object() for null.
Entry *Name_space::resolve(Cstr path) const
{
  unsigned const len = path.length();
  ns.printf("resolve '%.*s': ", int(len), path.p);
  Name_space const *at = this;
  for (unsigned pos = 0;;)
    {
      char const *comp = path.p + pos;
      void const *slash = memchr(comp, '/', len - pos);
      unsigned const n = slash ? unsigned(static_cast<char const *>(slash) - comp) : len - pos;
      ns.cprintf(" '%.*s'", int(n), comp);
      Entry *e = at->find(comp, n);
      // A file is the end of a path: components behind it name nothing.
      Name_space const *sub = e ? dynamic_cast<Name_space const *>(e->object()) : nullptr;
      if (!e || !e->is_local() || (slash && !sub))
        {
          ns.cprintf(": resolution failed: '%.*s' remaining\n", int(len - pos), comp);
          return nullptr;
        }
      if (!slash)
        {
          Server_object const *o = e->object();
          ns.cprintf(": found object: %p (%s)\n", static_cast<void const *>(o),
                     o ? typeid(Server_object const *).name() : "");
          return e;
        }
      at = sub;
      pos += n + 1;
    }
}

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
      if (auto const *sub = dynamic_cast<Name_space const *>(e->object()))
        sub->dump(true, indent + 1);
  });
}

// The entry comes back outside the tree; the caller fills it and then inserts it. A name already
// taken gives null, so the first entry under a static name stays.
Entry *Name_space::new_static_entry(char const *name, unsigned len, uint32_t flags)
{
  if (find(name, len))
    return nullptr;
  return new (Malloc_container::owner_of(this)) Entry(name, len, flags | Entry::F_static);
}

void Name_space::add_static_entry(char const *name, unsigned len, uint32_t flags,
                                  Server_object *o)
{
  if (Entry *e = new_static_entry(name, len, flags))
    {
      e->set_object(o);
      insert(e);
    }
}

void Name_space::add_static_entry(char const *name, uint32_t flags, Server_object *o)
{ add_static_entry(name, unsigned(strlen(name)), flags, o); }

void Name_space::add_static_cap(char const *name, uint32_t flags, uint32_t sel)
{
  if (Entry *e = new_static_entry(name, unsigned(strlen(name)), flags))
    {
      e->set_cap(sel);
      insert(e);
    }
}

Zv::Msg_tag Name_space::dispatch(Zv::Msg_tag tag, uint32_t label, Zv::Utcb *u)
{
  switch (tag.label())
    {
    case ZV_PROTO_NAMESPACE:
      if (long e = check_request(tag))
        return error_reply(e);
      // check_request has ensured at least one word, so the opcode can be read. Exceptions raised
      // in register_entry pass through to the caller of dispatch.
      switch (u->values[0])
        {
        case Zv::Ns::Op_query:
          return query(tag, u);
        case Zv::Ns::Op_register:
          return register_entry(tag, label, u);
        case Zv::Ns::Op_unlink:
          return unlink(tag, label, u);
        default:
          return error_reply(-ZV_ENOSYS);
        }
    case ZV_PROTO_META:
      return meta_dispatch(namespace_type, tag, u);
    default:
      return error_reply(-ZV_EBADPROTO);
    }
}

Name_space &root_name_space()
{
  // Made with new and never deleted: owner_of reads the container from the page around the object,
  // and a plain static object would have no such page.
  static Name_space *ns = new Name_space;
  return *ns;
}

void register_root_entry(char const *name, uint32_t flags, uint32_t sel)
{ root_name_space().add_static_cap(name, flags, sel); }

}
