#include "tessel0_server.h"

#include <zv/cap_selector.h>

void Tessel0_server::serve()
{
  for (;;)
    {
      Zv::Ipc_result r = _ipc->invoke(uint32_t(ZV_INVALID_CAP) | ZV_SYSF_WAIT, Zv::Msg_tag(),
                                      Zv::Timeouts_never);
      // A failed reply or receive is not retried: back to the open wait.
      while (!r.tag.has_error())
        r = _ipc->invoke(uint32_t(ZV_INVALID_CAP) | ZV_SYSF_REPLY_AND_WAIT,
                         dispatch(r.tag, r.label), Zv::Timeouts_reply);
    }
}
