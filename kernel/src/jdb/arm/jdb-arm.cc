// The debugger on the ARM board: only the scheduling tick interrupts the
// master while it waits for keys, and memory of any space is reached
// through the kernel's windows or the debugger's own 2 MB window.

#include "jdb.h"

#include <stdio.h>

#include "config.h"
#include "gic.h"
#include "kernel_table.h"
#include "kernel_uart.h"
#include "kip.h"
#include "lpae.h"
#include "mem_layout.h"
#include "mem_space.h"
#include "mem_unit.h"
#include "pmem_window.h"
#include "proc.h"
#include "timer.h"
#include "timer_tick.h"

namespace {

// The tick's priority and the CPU interface's mask while the master waits.
enum : Unsigned32 { Jdb_pmr = 0x90, Tick_priority = 0 };

constinit bool tick_held = false;
constinit Unsigned8 saved_tick_priority = 0;
constinit Unsigned32 saved_pmr = 0;
constinit bool unexpected_reported = false;

}

void Jdb::enter_cpu_platform(unsigned n)
{
  if (!Timer_tick::constructed())
    return;
  Timer_tick::disable(n);
  Gic *gic = Gic::kernel_gic();
  if (n != Cpu_number::boot_cpu() || !gic)
    return;

  Mword const pin = Timer_tick::instance()->pin();
  saved_tick_priority = gic->get_priority(pin);
  saved_pmr = gic->get_pmr();
  gic->set_pmr(Jdb_pmr);
  gic->set_priority(pin, Tick_priority);
  tick_held = true;
  key_wait_hook = wait_for_key_tick;
  Timer_tick::enable(n);
}

void Jdb::leave_cpu_platform(unsigned n)
{
  if (!Timer_tick::constructed())
    return;
  if (n == Cpu_number::boot_cpu() && tick_held)
    {
      Gic *gic = Gic::kernel_gic();
      gic->set_priority(Timer_tick::instance()->pin(), saved_tick_priority);
      gic->set_pmr(saved_pmr);
      key_wait_hook = nullptr;
      tick_held = false;
    }
  Timer_tick::enable(n);
}

// Interrupts stay masked: the tick only ends the wait, and its handler,
// which would schedule, does not run.
void Jdb::wait_for_key_tick()
{
  Proc::wfi();
  Gic *gic = Gic::kernel_gic();
  Timer_tick *tick = Timer_tick::instance();
  Mword const irq = gic->pending();
  if (irq == tick->pin())
    {
      if (Kernel_uart::driver_constructed())
        Kernel_uart::irq_ack();
      Timer::next_tick();
      tick->chip()->ack(tick->pin());
      return;
    }
  if (irq >= 1020)
    return;                          // spurious
  if (!unexpected_reported)
    {
      unexpected_reported = true;
      printf("JDB: Unexpected interrupt %d\n", int(irq));
    }
  // SGIs have been ended when they were taken.
  if (irq >= 16)
    gic->ack(irq);
  Proc::pause();
}

// ----------------------------------------------------------- memory

extern "C" char _kernel_text_end[];

bool Jdb::is_kernel_code(Address a)
{ return a >= Mem_layout::Kip_addr && a < reinterpret_cast<Address>(_kernel_text_end); }

namespace {

bool is_ram(Address phys)
{
  Kip *k = Kip::k();
  for (Kip::Mem_desc *d = k->mem_desc_begin(); d < k->mem_desc_end(); ++d)
    if (d->type() == Kip::Mem_desc::Conventional && !d->is_virtual()
        && d->start() <= phys && phys <= d->end())
      return true;
  return false;
}

Lpae::Pte *kernel_l1() { return reinterpret_cast<Lpae::Pte *>(boot_l1_table); }

Address kernel_phys_to_virt(Address p) { return Pmem_window::phys_to_virt(p); }

enum : Unsigned64 { Read_only = 0x80 };

}

Address Jdb::access_mem(Jdb_address a, bool write)
{
  Address phys;
  if (a.space == Jdb_address::Kernel)
    phys = Lpae_table::virt_to_phys(kernel_l1(), a.addr, kernel_phys_to_virt);
  else if (a.space == Jdb_address::Phys)
    phys = a.addr;
  else
    phys = reinterpret_cast<Mem_space *>(a.space)->virt_to_phys(a.addr);
  if (phys == Invalid_address)
    return 0;

  // Kernel memory: through the kernel's own mapping, when it allows this.
  Address const k = Pmem_window::phys_to_virt(phys);
  if (k != Invalid_address)
    {
      Lpae_table::Walk w = Lpae_table::walk(kernel_l1(), k, Lpae::Last_level, kernel_phys_to_virt);
      Lpae::Pte const e = *w.e;
      if (Lpae::is_valid(e) && (!write || !(e & Read_only)))
        return k;
    }

  // Anything else through the debugger's window.
  Address const block = phys & ~Address(Config::SUPERPAGE_SIZE - 1);
  Address const offset = phys & (Config::SUPERPAGE_SIZE - 1);
  Unsigned64 *e = Kernel_table::l2_entry(Mem_layout::Jdb_window);
  if (Kernel_table::is_block(*e) && (*e & Kernel_table::Addr_mask) == block)
    return Mem_layout::Jdb_window + offset;

  bool const ram = is_ram(phys);
  // The root pager's identity space reaches devices; the debugger does not.
  if (!ram && a.space != Jdb_address::Kernel && a.space != Jdb_address::Phys
      && reinterpret_cast<Mem_space *>(a.space)->is_identity_space())
    return 0;

  Unsigned64 const attr = ram ? Kernel_table::Block_normal : Kernel_table::Block_device;
  Kernel_table::write_entry(e, Unsigned64(block) | attr | Kernel_table::Xn, Mem_layout::Jdb_window);
  Proc::isb();
  return Mem_layout::Jdb_window + offset;
}

void Jdb::poke_coherent(Address a, size_t size)
{ Mem_unit::make_coherent_to_pou(reinterpret_cast<void const *>(a), size); }

// ------------------------------------------------- coprocessor registers

// The instruction slot of read_cp15: an MRC into r0, then the return.
extern "C" Unsigned32 jdb_cp15_slot[2];
asm(".pushsection .text.jdb_cp15_slot, \"ax\", %progbits\n"
    ".arm\n"
    ".balign 32\n"
    ".global jdb_cp15_slot\n"
    "jdb_cp15_slot:\n"
    "\tmov\tr0, #0\n"
    "\tbx\tlr\n"
    ".popsection\n");

bool Jdb::read_cp15(Unsigned32 insn, Mword *value)
{
  // MRC p15 with r0 as the target, nothing else.
  if ((insn & 0x0f10ff10) != 0x0e100f10)
    return false;
  jdb_cp15_slot[0] = insn;
  Mem_unit::make_coherent_to_pou(jdb_cp15_slot, sizeof(insn));
  *value = reinterpret_cast<Mword (*)()>(jdb_cp15_slot)();
  return true;
}
