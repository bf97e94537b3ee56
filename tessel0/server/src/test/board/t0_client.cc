// The root pager's board-test client, in the root task's slot: its pager
// is the kernel's gate to tessel0 (client 4). It maps the UART through the
// root-pager protocol, finds free RAM for its cases in the kernel info
// page, runs the cases in order, one line each, and ends with
// "KT: done <passed>/<cases>".

#include <stdint.h>

#include <zv/cap_selector.h>
#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/invoke.h>
#include <zv/kip.h>
#include <zv/protocols.h>

#include "ktest_out.h"

using namespace Ktest;

namespace {

using Zv::Msg_tag;

enum : uint32_t
{
  Pager = ZV_BASE_PAGER_CAP,
  Gate_slot = 0x20000,                 // where the factory's gate arrives
  Window = 4 << 20,                    // free RAM the cases need
};

// The first 2 MB of the window goes to this client, the second to the
// factory's gate.
uint32_t free_ram, other_ram;

Zv::Utcb *u() { return Zv::utcb(); }

constexpr uint32_t op(uint32_t o) { return 0xffffff00 | o; }

// A root-pager request with a receive window over the whole space; the
// label of the reply (-2000 - error for an IPC failure).
long ask(uint32_t cap, long label, unsigned words, uint32_t mr0, uint32_t mr1 = 0)
{
  u()->values[0] = mr0;
  u()->values[1] = mr1;
  u()->buf_desc = 0;
  u()->buffers[0] = ZV_ITEM_MAP;
  u()->buffers[1] = Zv_fpage::all(ZV_FPAGE_RWX).raw() | 0x10;
  Zv::Ipc_result r = Zv::call(cap, Msg_tag(label, words, 0, 0));
  if (r.tag.has_error())
    return -2000 - long(u()->error & 0x1f);
  return r.tag.label();
}

// A map request answered with one item: its flexpage word, else 0.
uint32_t map(uint32_t cap, uint32_t opcode, uint32_t fpage)
{
  long const l = ask(cap, ZV_PROTO_TESSEL, 2, op(opcode), fpage);
  // The received item: the send base with the flexpage's type and order.
  uint32_t const w = u()->values[0];
  if (l != 0 || !(w & ZV_ITEM_MAP))
    return 0;
  return Zv_fpage::mem(w & ZV_FPAGE_ADDR_MASK, (w & ZV_FPAGE_SIZE_MASK) >> ZV_FPAGE_SIZE_SHIFT).raw();
}

uint32_t fp(uint32_t addr, unsigned order) { return Zv_fpage::mem(addr, order, ZV_FPAGE_RWX).raw(); }
// What arrives of such a flexpage: address and order.
uint32_t got(uint32_t addr, unsigned order) { return Zv_fpage::mem(addr, order).raw(); }

bool touch(uint32_t addr)
{
  auto *p = reinterpret_cast<uint32_t volatile *>(addr);
  p[0] = 0x5a5a0000 | (addr >> 20);
  p[1023] = ~p[0];
  return p[1023] == ~(0x5a5a0000 | (addr >> 20));
}

uint32_t data_word = 0x1234;
uint32_t bss_words[2048] __attribute__((aligned(4096)));

bool own_faults()
{
  // Code runs already; data, bss and a deep stack fault in now.
  uint32_t volatile stack[1500];
  for (unsigned i = 0; i < 1500; i += 512)
    stack[i] = i;
  data_word += 1;
  bss_words[0] = 1;
  bss_words[1024] = 2;
  return data_word == 0x1235 && bss_words[1024] == 2 && stack[1024] == 1024;
}

bool map_ram()
{
  return map(Pager, 0x60, fp(free_ram, 21)) == got(free_ram, 21) && touch(free_ram)
         && touch(free_ram + 0x1ff000);
}

bool map_any()
{
  uint32_t const f = map(Pager, 0x90, 16 << 6);
  Zv_fpage const g(f);
  return f && g.order() == 16 && touch(g.address());
}

bool map_kip()
{
  uint32_t const f = map(Pager, 0xa0, 0);
  auto *kip = reinterpret_cast<zv_kernel_info_t volatile *>(Zv_fpage(f).address());
  return f && Zv_fpage(f).order() == 12 && kip->magic == Zv::Kip::Magic;
}

bool refusals()
{
  return ask(Pager, ZV_PROTO_TESSEL, 2, op(0x60), fp(free_ram + 0x1000, 21)) == -ZV_EINVAL
         && ask(Pager, ZV_PROTO_TESSEL, 2, op(0x90), 11 << 6) == -ZV_EINVAL
         && ask(Pager, ZV_PROTO_TESSEL, 2, op(0x90), 32 << 6) == -ZV_EINVAL
         && ask(Pager, ZV_PROTO_TESSEL, 1, 0xfffffe60) == -ZV_ENOSYS
         && ask(Pager, ZV_PROTO_TESSEL, 1, op(0x60)) == -ZV_EMSGTOOSHORT
         && ask(Pager, 0x1234, 1, 0) == -ZV_EBADPROTO;
}

bool exception_label_does_not_stop()
{
  return ask(Pager, ZV_PROTO_EXCEPTION, 2, 0) == -ZV_EBADPROTO
         && map(Pager, 0xa0, 0) != 0;
}

bool meta()
{
  if (ask(Pager, ZV_PROTO_META, 1, 0) != 1)
    return false;
  if (ask(Pager, ZV_PROTO_META, 2, 1, 0) != 0 || u()->values[0] != uint32_t(ZV_PROTO_TESSEL))
    return false;
  return ask(Pager, ZV_PROTO_META, 2, 2, uint32_t(ZV_PROTO_FACTORY)) == 1
         && ask(Pager, ZV_PROTO_META, 2, 2, 0) == 0;
}

bool factory_gate()
{
  u()->values[0] = uint32_t(ZV_PROTO_TESSEL);
  u()->buf_desc = 0;
  u()->buffers[0] = uint32_t(Gate_slot) | ZV_RCV_ITEM_SINGLE_CAP;
  Zv::Ipc_result r = Zv::call(Pager, Msg_tag(ZV_PROTO_FACTORY, 1, 0, 0));
  if (r.tag.has_error() || r.tag.label() != 0 || r.tag.items() != 1)
    return false;
  // Client 12 gets its own memory; the root task may not have it.
  return map(Gate_slot, 0x60, fp(other_ram, 12)) == got(other_ram, 12)
         && ask(Pager, ZV_PROTO_TESSEL, 2, op(0x60), fp(other_ram, 12)) == -ZV_ENOMEM
         && ask(Gate_slot, ZV_PROTO_TESSEL, 2, op(0x60), fp(free_ram, 12)) == -ZV_ENOMEM
         && map(Gate_slot, 0xa0, 0) != 0;
}

// Sets the own thread's pager; the previous one in MR1.
bool set_pager(uint32_t cap)
{
  u()->values[0] = 0x10000;
  u()->values[1] = cap;
  for (unsigned i = 2; i < 6; ++i)
    u()->values[i] = 0;
  Zv::Ipc_result r = Zv::call(ZV_BASE_THREAD_CAP, Msg_tag(ZV_PROTO_THREAD, 6, 0, 0));
  return !r.tag.has_error() && r.tag.label() == 0;
}

bool gate_as_pager()
{
  // A fault through the new gate makes the page client 12's.
  uint32_t const page = other_ram + 0x10000;
  if (!set_pager(Gate_slot))
    return false;
  bool const ok = touch(page);
  if (!set_pager(Pager))
    return false;
  return ok && ask(Pager, ZV_PROTO_TESSEL, 2, op(0x60), fp(page, 12)) == -ZV_ENOMEM;
}

bool debug_dump()
{
  return ask(Pager, ZV_PROTO_TESSEL, 1, op(0xc0)) == 0;
}

bool overlaps_used(zv_kernel_info_t *kip, uint32_t first, uint32_t last)
{
  using Zv::Kip::Mem_desc;
  Mem_desc const *d = kip->mem_descs();
  for (unsigned i = 0; i < kip->num_mem_descs(); ++i)
    if (d[i].type() != Mem_desc::Undefined && d[i].type() != Mem_desc::Conventional
        && !d[i].is_virtual() && d[i].start() <= last && first <= d[i].end())
      return true;
  return false;
}

// The lowest 2 MB-aligned window of RAM that no one uses: the root pager
// hands out the lowest free pages for requests of any address and takes
// its own from the top.
uint32_t find_window(zv_kernel_info_t *kip)
{
  using Zv::Kip::Mem_desc;
  uint32_t best = 0;
  Mem_desc const *d = kip->mem_descs();
  for (unsigned i = 0; i < kip->num_mem_descs(); ++i)
    {
      if (d[i].type() != Mem_desc::Conventional || d[i].is_virtual())
        continue;
      uint64_t const end = uint64_t(d[i].end()) + 1;
      uint64_t a = (uint64_t(d[i].start()) + 0x1fffff) & ~0x1fffffULL;
      while (a + Window <= end && overlaps_used(kip, uint32_t(a), uint32_t(a + Window - 1)))
        a += 0x200000;
      if (a + Window <= end && (!best || a < best))
        best = uint32_t(a);
    }
  return best;
}

struct Case
{
  char const *name;
  bool (*fn)();
};

Case const cases[] = {
  {"own page faults", own_faults},
  {"map ram", map_ram},
  {"map any", map_any},
  {"map kip", map_kip},
  {"refusals", refusals},
  {"exception label", exception_label_does_not_stop},
  {"meta", meta},
  {"factory gate", factory_gate},
  {"gate as pager", gate_as_pager},
  {"debug dump", debug_dump},
};

}

int main(uint32_t)
{
  // Without the UART mapped there is no output at all.
  if (!map(Pager, 0x70, Zv_fpage::mem(Uart_base, 12, ZV_FPAGE_RW).raw()))
    return 1;
  init_out();
  uint32_t const kip = map(Pager, 0xa0, 0);
  free_ram = kip ? find_window(reinterpret_cast<zv_kernel_info_t *>(Zv_fpage(kip).address())) : 0;
  if (!free_ram)
    {
      out << "KT: no free " << unsigned(Window >> 20) << " MB of RAM for the cases\n";
      return 1;
    }
  other_ram = free_ram + (Window >> 1);
  out << "KT: start\n";
  unsigned passed = 0, n = 0;
  for (Case const &c : cases)
    {
      ++n;
      passed += check(c.name, c.fn());
    }
  out << "KT: done " << passed << "/" << n << "\n";
  for (;;)
    Zv::receive(uint32_t(ZV_INVALID_CAP));
}
