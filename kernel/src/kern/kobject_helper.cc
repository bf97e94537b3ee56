#include "kobject_helper.h"

// Until the IPC core is linked in, a receive phase ends as if its
// timeout had expired.
__attribute__((weak)) void ipc_receive_only(Mword, Kernel_entry_frame *f, Mword)
{ f->r[0] |= Zv::Msg_tag::Error; }

namespace Kobject_helper {

typedef void Receive_phase(Mword, Kernel_entry_frame *, Mword);
constinit Receive_phase *receive_phase = ipc_receive_only;
constinit Zv::Utcb discard = {};

}
