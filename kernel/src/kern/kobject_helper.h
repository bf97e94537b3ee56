// The invocation of kernel objects that answer through a request handler
// (log, scheduler, semaphores, interrupt controllers):
//
//   Zv::Msg_tag kinvoke(Mword flags, Mword rights, Kernel_entry_frame *f,
//                       Zv::Utcb const *in, Zv::Utcb *out);
//
// A call gets the handler's result as its reply, unless the result asks
// for none (Msg_tag::Schedule without the error flag): then the caller
// goes on into its receive phase. A send-only invocation sees the result
// only when it is an error. A receive-only invocation just waits.
#pragma once

#include <zv/msg_tag.h>
#include <zv/utcb.h>

#include "entry_frame.h"
#include "kobject.h"
#include "types.h"

// The receive phase of IPC for the current thread, with no send part: an
// open wait with ZV_SYSF_OPEN_WAIT in flags, else a closed wait that only
// the receive timeout or a cancel ends.
void ipc_receive_only(Mword flags, Kernel_entry_frame *f, Mword rights);

namespace Kobject_helper {

enum : Mword { Send = 1, Receive = 2 };

// Where the receive phase is entered (tests watch it).
extern void (*receive_phase)(Mword flags, Kernel_entry_frame *f, Mword rights);

// Output of send-only requests.
extern Zv::Utcb discard;

inline void set_tag(Kernel_entry_frame *f, Zv::Msg_tag t) { f->r[0] = t.raw(); }
inline Zv::Msg_tag tag(Kernel_entry_frame const *f) { return Zv::Msg_tag(f->r[0]); }

template<typename T>
void invoke(T *o, Mword flags, Mword rights, Kernel_entry_frame *f, Zv::Utcb *utcb)
{
  switch (flags & (Send | Receive))
    {
    case Send | Receive:
      {
        Zv::Msg_tag const r = o->kinvoke(flags, rights, f, utcb, utcb);
        if (r.has_error() || !(r.raw() & Zv::Msg_tag::Schedule))
          {
            set_tag(f, r);
            return;
          }
        receive_phase(flags, f, rights);
        return;
      }
    case Send:
      {
        Zv::Msg_tag const r = o->kinvoke(flags, rights, f, utcb, &discard);
        if (r.has_error())
          set_tag(f, r);
        return;
      }
    case Receive:
      receive_phase(flags, f, rights);
      return;
    default:
      return;
    }
}

}

// A kernel object whose invoke is the wrapper above around T::kinvoke.
template<typename T, typename Base = Kobject>
class Kobject_h : public Base
{
public:
  void invoke(Mword flags, Mword rights, Kernel_entry_frame *f, Zv::Utcb *utcb) override
  { Kobject_helper::invoke(static_cast<T *>(this), flags, rights, f, utcb); }
};
