// The face through which the request loop reaches a server object: the
// object's address is the label of its gate.
#pragma once

#include <stdint.h>

#include <zv/cap_selector.h>
#include <zv/msg_tag.h>
#include <zv/utcb.h>

namespace Kiv { class Object_pool; }

namespace Zv {

class Epiface
{
public:
  // The reply tag (label 0 or a negative code, -1000: no reply), its words
  // in the message registers; a Zv::Runtime_error's code is the reply too.
  virtual Msg_tag dispatch(Msg_tag tag, uint32_t label, Utcb *u) = 0;
  // How many capabilities a request may carry.
  virtual unsigned buffer_demand() const { return 0; }
  virtual ~Epiface() = default;

  uint32_t obj_cap() const { return _cap; }
  Kiv::Object_pool *pool() const { return _pool; }

protected:
  friend class Kiv::Object_pool;
  Kiv::Object_pool *_pool = nullptr;
  // The gate's selector, with bit 4 set when the pool made it.
  uint32_t _cap = ZV_INVALID_CAP;

public:
  enum : uint32_t { Pool_made = 0x10 };
};

}
