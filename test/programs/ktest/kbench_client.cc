// The IPC benchmark, in the root task's slot with the test pager: guest
// instructions per operation, read from the generic counter under
// "-icount shift=0" (one instruction per nanosecond of virtual time).

#include <stdint.h>

#include <zv/cap_selector.h>
#include <zv/fpage.h>
#include <zv/invoke.h>
#include <zv/protocols.h>

#include "ktest_bench.h"
#include "ktest_out.h"
#include "ktest_proto.h"
#include "ktest_sys.h"

using namespace Ktest;

namespace {

using Zv::Msg_tag;

enum : uint32_t
{
  Rounds = 4000,
  Fault_pages = 256,
  Slot_thread = 0x20,          // the second thread of this task
  Slot_gate = 0x21,            // the gate bound to it
  Utcb_area = 0xffff0000,      // this task's UTCB area; ours comes first
};

// A send to the empty slot 0: the kernel's entry, the capability look-up
// and the way back, with "not existent".
uint64_t null_invocation()
{
  uint64_t t0 = counter();
  for (uint32_t i = 0; i < Rounds; ++i)
    Zv::send(0, Msg_tag());
  return per_op_x100(counter() - t0, Rounds);
}

// Empty calls answered empty: what the kernel does for a round trip.
uint64_t ipc_round_trip(uint32_t cap)
{
  uint64_t t0 = counter();
  for (uint32_t i = 0; i < Rounds; ++i)
    Zv::call(cap, Msg_tag(Proto_echo, 0, 0, 0));
  return per_op_x100(counter() - t0, Rounds);
}

uint8_t fault_area[Fault_pages * 4096] __attribute__((aligned(4096)));

uint64_t page_faults()
{
  uint64_t t0 = counter();
  for (uint32_t i = 0; i < Fault_pages; ++i)
    reinterpret_cast<uint8_t volatile *>(fault_area)[i * 4096] = 1;
  return per_op_x100(counter() - t0, Fault_pages);
}

// ------------------------------------------------- a server in this task

uint32_t server_stack[1024] __attribute__((aligned(8)));

void bench_server()
{
  Zv::wait();
  for (;;)
    Zv::reply_and_wait(Msg_tag(0, 0, 0, 0));
}

// A thread of this task waiting behind a gate of its own.
bool start_local_server()
{
  return start_thread(Slot_thread, 1, Utcb_area + 0x200, bench_server, server_stack + 1024)
         && create_gate(Slot_gate, Slot_thread, 0x80) == 0;
}

}

int main(uint32_t)
{
  init_out();
  out << "BENCH: start\n";
  report("calibration loop", calibration_loop());
  // Warm up: code and data faulted in, the FPU untouched.
  null_invocation();
  ipc_round_trip(ZV_BASE_PAGER_CAP);

  uint64_t const null = null_invocation();
  uint64_t const inter = ipc_round_trip(ZV_BASE_PAGER_CAP);
  report("null invocation", null);
  report("ipc round trip, two tasks", inter);
  // A second thread runs once the scheduler object has placed it.
  if (cap_valid(ZV_BASE_SCHEDULER_CAP) != 1)
    out << "BENCH: ipc round trip, one task: no scheduler object\n";
  else if (!start_local_server())
    out << "BENCH: ipc round trip, one task: no server, error " << Hex{Zv::utcb()->error} << "\n";
  else
    {
      ipc_round_trip(Slot_gate << ZV_CAP_SHIFT);
      report("ipc round trip, one task", ipc_round_trip(Slot_gate << ZV_CAP_SHIFT));
    }
  report("page fault", page_faults());
  out << "BENCH: done\n";
  return 0;
}
