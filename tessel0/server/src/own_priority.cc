/*
 * Asks the scheduler, in one call, to run the pager's thread at priority 255 on all CPUs. Five
 * message words carry the parameters and a map item behind them names the thread.
 */
#include "own_priority.h"

#include <zv/cap_selector.h>
#include <zv/fpage.h>
#include <zv/map_item.h>
#include <zv/protocols.h>

#include "basic_ostream.h"

namespace {

enum : uint32_t
{
  Op_run_thread = 1,
  All_cpus = 0xff000000,           // offset 0, granularity 255
  Priority = 255,
};

}

bool set_own_priority(Ipc_layer *ipc)
{
  Zv::Utcb *u = ipc->utcb();
  u->values[0] = Op_run_thread;
  u->values[1] = All_cpus;
  u->values[2] = 1;                 // CPU map
  u->values[3] = Priority;
  u->values[4] = 0;                 // default quantum
  Zv::Map_item::obj(ZV_BASE_THREAD_CAP, ZV_CAP_FPAGE_R).put(u, 5);
  u->buf_desc = 0;
  u->buffers[0] = 0;
  Zv::Ipc_result r = ipc->invoke(uint32_t(ZV_BASE_SCHEDULER_CAP) | ZV_SYSF_CALL,
                                 Zv::Msg_tag(ZV_PROTO_SCHEDULER, 5, 1, 0), Zv::Timeouts_never);
  // A failed IPC and a negative reply label both count as refusal.
  if (r.tag.has_error() || r.tag.label() < 0)
    {
      Zv::cout << "TESSEL0: could not set scheduling priority\n";
      return false;
    }
  return true;
}
