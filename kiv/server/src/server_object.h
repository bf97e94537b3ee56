// The base of every service object of the root task: reached through an
// IPC gate whose label is the object's address, linked into the object
// pool's life list by its creator, and cleared from every weak reference
// when it dies.
#pragma once

#include <stdint.h>

#include "epiface.h"
#include "h_list.h"
#include "heap_object.h"
#include "weak_ref.h"

namespace Kiv {

class Server_object : public Zv::Epiface, public cxx::H_list_item_t<Server_object>,
                      public Heap_object
{
public:
  Server_object() = default;
  // Clears the weak references, deletes the gate and hands requests still
  // queued for the object to the null handler.
  ~Server_object() override;

  void add_weak_ref(cxx::Weak_ref_base *r);
  void remove_weak_ref(cxx::Weak_ref_base *r);

  bool has_weak_refs() const { return _weak_refs; }
  uint32_t weak_copy() const { return _weak_copy; }

private:
  void clear_weak_refs();

  cxx::Weak_ref_base *_weak_refs = nullptr;
  uint32_t _weak_copy = ZV_INVALID_CAP;
};

}
