// The IPC benchmark, in the root task's slot with the test pager: guest
// instructions per operation, read from the generic counter under
// "-icount shift=0" (one instruction per nanosecond of virtual time).

#include <stdint.h>

#include <zv/cap_selector.h>
#include <zv/fpage.h>
#include <zv/invoke.h>
#include <zv/protocols.h>

#include "ktest_out.h"
#include "ktest_proto.h"

using namespace Ktest;

namespace {

using Zv::Msg_tag;

enum : uint32_t
{
  Rounds = 4000,
  Fault_pages = 256,
  Slot_thread = 0x20,          // the second thread of this task
  Slot_gate = 0x21,            // the gate bound to it
};

uint64_t counter()
{
  uint64_t v;
  asm volatile("isb\n\tmrrc p15, 1, %Q0, %R0, c14" : "=r"(v));
  return v;
}

uint32_t frequency()
{
  uint32_t f;
  asm volatile("mrc p15, 0, %0, c14, c0, 0" : "=r"(f));
  return f;
}

// Instructions per operation, in hundredths.
uint64_t per_op_x100(uint64_t ticks, uint32_t ops)
{ return ticks * 100000000000ULL / frequency() / ops; }

void report(char const *name, uint64_t x100)
{
  out << "BENCH: " << name << " " << (unsigned)(x100 / 100) << "."
      << Zv::formatted(x100 % 100, 10, 2, '0') << " insns/op\n";
}

uint64_t null_invocation()
{
  uint64_t t0 = counter();
  for (uint32_t i = 0; i < Rounds; ++i)
    Zv::invoke(uint32_t(ZV_INVALID_CAP), Msg_tag());
  return per_op_x100(counter() - t0, Rounds);
}

uint64_t ipc_round_trip(uint32_t cap)
{
  uint64_t t0 = counter();
  for (uint32_t i = 0; i < Rounds; ++i)
    Zv::call(cap, Msg_tag(Proto_ping, 1, 0, 0));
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

extern "C" void bench_server()
{
  Zv::Ipc_result r = Zv::wait();
  for (;;)
    r = Zv::reply_and_wait(Msg_tag(0, 0, 0, 0));
}

bool ok(Zv::Ipc_result r) { return !r.tag.has_error() && r.tag.label() >= 0; }

// A thread of this task waiting behind a gate of its own.
bool start_local_server()
{
  Zv::Utcb *u = Zv::utcb();
  u->buf_desc = 0;
  u->buffers[0] = (Slot_thread << ZV_CAP_SHIFT) | ZV_RCV_ITEM_SINGLE_CAP;
  u->values[0] = uint32_t(ZV_PROTO_THREAD);
  if (!ok(Zv::call(ZV_BASE_FACTORY_CAP, Msg_tag(ZV_PROTO_FACTORY, 1, 0, 0))))
    return false;

  // Control: pager, exception handler and the task; the UTCB behind ours.
  u->values[0] = 0x1210000;
  u->values[1] = ZV_BASE_PAGER_CAP;
  u->values[2] = ZV_BASE_PAGER_CAP;
  u->values[5] = reinterpret_cast<uint32_t>(u) + sizeof(Zv::Utcb);
  u->values[6] = ZV_ITEM_MAP;
  u->values[7] = (ZV_BASE_TASK_CAP & ~0xfffU) | 0x37;
  if (!ok(Zv::call(Slot_thread << ZV_CAP_SHIFT, Msg_tag(ZV_PROTO_THREAD, 6, 1, 0))))
    return false;

  u->buffers[0] = (Slot_gate << ZV_CAP_SHIFT) | ZV_RCV_ITEM_SINGLE_CAP;
  u->values[0] = 0;
  u->values[1] = 0x40001;
  u->values[2] = 0x80;
  u->values[3] = ZV_ITEM_MAP;
  u->values[4] = (Slot_thread << ZV_CAP_SHIFT) | 0x37;
  if (!ok(Zv::call(ZV_BASE_FACTORY_CAP, Msg_tag(ZV_PROTO_FACTORY, 3, 1, 0))))
    return false;

  u->values[0] = 1;
  u->values[1] = reinterpret_cast<uint32_t>(bench_server);
  u->values[2] = reinterpret_cast<uint32_t>(server_stack + 1024);
  return ok(Zv::call(Slot_thread << ZV_CAP_SHIFT, Msg_tag(ZV_PROTO_THREAD, 3, 0, 0)));
}

}

int main(uint32_t)
{
  init_out();
  out << "BENCH: start\n";
  // Warm up: code and data faulted in, the FPU untouched.
  null_invocation();
  ipc_round_trip(ZV_BASE_PAGER_CAP);

  uint64_t const null = null_invocation();
  uint64_t const inter = ipc_round_trip(ZV_BASE_PAGER_CAP);
  report("null invocation", null);
  report("ipc round trip, two tasks", inter);
  if (start_local_server())
    {
      ipc_round_trip(Slot_gate << ZV_CAP_SHIFT);
      report("ipc round trip, one task", ipc_round_trip(Slot_gate << ZV_CAP_SHIFT));
    }
  else
    out << "BENCH: no local server, error " << Hex{Zv::utcb()->error} << "\n";
  report("page fault", page_faults());
  report("ratio ipc/null", inter * 100 / (null ? null : 1));
  out << "BENCH: done\n";
  return 0;
}
