// A reference to a server object that the object clears when it dies.
// The object keeps the list of its weak references.
#pragma once

namespace Kiv { class Server_object; }

namespace cxx {

class Weak_ref_base
{
public:
  Weak_ref_base() = default;
  Weak_ref_base(Weak_ref_base const &) = delete;
  Weak_ref_base &operator = (Weak_ref_base const &) = delete;

  Kiv::Server_object *object() const { return _obj; }

private:
  friend class Kiv::Server_object;
  Weak_ref_base *_next = nullptr;
  Weak_ref_base **_pprev = nullptr;
  Kiv::Server_object *_obj = nullptr;
};

template<typename T>
class Weak_ref : public Weak_ref_base
{
public:
  T *get() const { return static_cast<T *>(object()); }
};

}
