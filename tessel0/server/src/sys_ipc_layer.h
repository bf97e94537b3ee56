// The IPC layer of the board: the system-call page.
#pragma once

#include "ipc_layer.h"

class Sys_ipc_layer : public Ipc_layer
{
public:
  Zv::Utcb *utcb() override { return Zv::utcb(); }
  Zv::Ipc_result invoke(uint32_t selector, Zv::Msg_tag tag, uint32_t timeouts,
                        uint32_t label) override
  { return Zv::invoke(selector, tag, timeouts, label); }
};
