// The root task's single-threaded request loop.
#pragma once

#include <stdint.h>

#include <zv/msg_tag.h>
#include <zv/utcb.h>

namespace Kiv {

// The answer to one received message: the object's reply, -2 for a label
// without an object, a Zv::Runtime_error's code; the label -1000 (no
// reply) for exception messages.
Zv::Msg_tag handle_request(Zv::Msg_tag tag, uint32_t label, Zv::Utcb *u);

// Open wait, then reply and wait, for ever.
[[noreturn]] void server_loop();

}
