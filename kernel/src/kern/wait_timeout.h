// The IPC timeout of one wait, kept on the waiting thread's stack for the
// wait's duration. The Ipc_timeout inside is built only when it is armed,
// since it finds its owner by its own address.
#pragma once

#include <new>

#include "context.h"
#include "kassert.h"
#include "timeout.h"

class Wait_timeout
{
public:
  Wait_timeout() {}
  Wait_timeout(Wait_timeout const &) = delete;
  ~Wait_timeout()
  {
    if (_built)
      _to.~Ipc_timeout();
  }

  // On owner's home CPU, which is the current one.
  void arm(Context *owner, Unsigned64 at)
  {
    if (!_built)
      {
        new (&_to) Ipc_timeout();
        _built = true;
      }
    assert(!owner->timeout());
    _to.set(at, current_cpu());
    owner->set_timeout(&_to);
  }

  void disarm(Context *owner)
  {
    if (!_built)
      return;
    _to.reset();
    if (owner->timeout() == &_to)
      owner->set_timeout(nullptr);
  }

  bool armed() const { return _built; }

private:
  union { Ipc_timeout _to; };
  bool _built = false;
};
