// The object that absorbs requests to deleted objects: never registered,
// without a gate; it answers the meta protocol and everything else -39.
#pragma once

#include "server_object.h"

namespace Kiv {

class Null_handler : public Server_object
{
public:
  Zv::Msg_tag dispatch(Zv::Msg_tag tag, uint32_t label, Zv::Utcb *u) override;
};

Null_handler &null_handler();

}
