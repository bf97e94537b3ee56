// The result of one of the root task's own invocations as an error code.
#pragma once

#include <zv/msg_tag.h>

namespace Kiv {

// -2000 - (UTCB error word & 0x1f) for an IPC failure, else the label.
long ipc_result(Zv::Msg_tag tag);

// The same, raised with the text when negative; answers the label.
long ipc_check(Zv::Msg_tag tag, char const *text = nullptr);

}
