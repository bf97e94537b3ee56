// The meta protocol (label -21) that every server object answers:
// number of interfaces, interface information and the protocol query.
#pragma once

#include <zv/msg_tag.h>
#include <zv/utcb.h>

#include "type_info.h"

namespace Kiv {

Zv::Msg_tag meta_dispatch(Zv::Type_info const &ti, Zv::Msg_tag tag, Zv::Utcb *u);

// The checks every request passes first: -1001 for a message without
// words or with more words and items than the registers hold, else 0.
long check_request(Zv::Msg_tag tag);

inline Zv::Msg_tag error_reply(long code) { return Zv::Msg_tag(code, 0, 0, 0); }

}
