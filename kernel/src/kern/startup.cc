/*
 * Brings up the boot CPU in two stages that the static initialiser table calls in order. Stage 1
 * sets up the console, turns interrupts off and reads the escape-key options. Stage 2 builds
 * memory allocation first, then per-CPU data, the object factories and the kernel task, and last
 * the CPU's devices and timer. Later steps use what earlier ones set up, so the calls cannot be
 * reordered freely.
 */
#include "startup.h"

#include <stdio.h>

#include "cpu.h"
#include "fpu.h"
#include "gic.h"
#include "kernel_table.h"
#include "mem_space.h"
#include "rcu.h"
#include "ready_queue.h"
#include "thread.h"
#include "timer.h"
#include "kernel_uart.h"
#include "kip.h"
#include "kmem_alloc.h"
#include "kmem_slab.h"
#include "koptions.h"
#include "mem_layout.h"
#include "mem_unit.h"
#include "per_cpu_data.h"
#include "proc.h"
#include "psci.h"
#include "kassert.h"
#include "cap_page_dbg.h"
#include "factory.h"
#include "ipc_gate.h"
#include "irq_object.h"
#include "tessel0_task.h"
#include <zv/protocols.h>
#include "kernel_task.h"
#include "task.h"
#include "ram_quota.h"
#include "vgic.h"

namespace {

// Code patches applied once at start: {condition, destination, source, length}.
struct __attribute__((packed)) Code_patch
{
  bool (*condition)();
  Unsigned32 dest;
  Unsigned32 src;
  Unsigned8 length;
};
// Three 4-byte fields and one length byte make 13; without the packed attribute, alignment would
// pad the record to 16.
static_assert(sizeof(Code_patch) == 13);

Code_patch const boot_patches[1] = {};
unsigned const num_boot_patches = 0;

void apply_code_patches()
{
  for (unsigned i = 0; i < num_boot_patches; ++i)
    {
      Code_patch const &p = boot_patches[i];
      if (!p.condition || !p.condition())
        continue;
      auto *dst = reinterpret_cast<char *>(p.dest);
      __builtin_memcpy(dst, reinterpret_cast<char const *>(p.src), p.length);
      // The new instructions were written as data, so they must reach the point where instruction
      // fetch sees them. The barrier after the loop then drops anything already fetched, once for
      // all patches.
      Mem_unit::make_coherent_to_pou(dst, p.length);
    }
  Proc::isb();
}

// Units with per-CPU objects register the constructors for other CPUs
// here; CPU 0's objects are in the section already.
void (*const per_cpu_registrations[])() = {
  Rcu::register_per_cpu,
  Mem_space::register_per_cpu,
  Thread::register_per_cpu,
  Timeslice_timeout::register_per_cpu,
  [] { Cpu::cpus.cpu(0).number = 0; Cpu::cpus.register_default_ctor(); },
};

}

void Startup::stage1()
{
  using namespace Zv_kernel_options;
  Kernel_uart::init(1);
  Proc::cli();
  Cpu::early_init();
  if (Koptions::flag(F_esc))
    Kernel_uart::esc_key_check = true;
  // Serial escape by interrupt needs a serial line and a debugger to enter, so either opt-out
  // option overrides it.
  if (Koptions::flag(F_serial_esc) && !Koptions::flag(F_noserial) && !Koptions::flag(F_nojdb))
    Kernel_uart::serial_esc_mode = Kernel_uart::Serial_esc_irq;
}

Mem_space *Startup::kernel_space()
{ return Kernel_task::kernel_task(); }

void Startup::stage2()
{
  puts("Hello from Startup::stage2");
  Mem_space::register_page_sizes();

  Kip::init(reinterpret_cast<Kip *>(Mem_layout::Kip_addr));
  Kmem_alloc::init();
  Kmem_slab::init();
  apply_code_patches();

  // CPU 0's area must exist before the units register their constructors against it.
  Per_cpu_data::reset_offsets();
  Per_cpu_data::alloc(0);
  for (auto reg : per_cpu_registrations)
    reg();
  Per_cpu_data::set_early_ctors();

  asm volatile("mcr p15, 0, %0, c3, c0, 0" : : "r"(1));   // DACR: domain 0 client

  Factory::init();
  Cap_page_info::init();
  Task::init();
  Ipc_gate::init();
  Irq_object::init();
  Factory::register_protocol_factory(ZV_PROTO_THREAD, Thread::create);
  Factory::register_protocol_factory(ZV_PROTO_VM, create_vm_object);
  // The kernel task adopts the page table the CPU booted on, and threads can be pointed at its
  // space once it exists.
  Kernel_task::init(reinterpret_cast<Lpae::Pte *>(boot_l1_table));
  Thread::set_kernel_space(Kernel_task::kernel_task());

  Cpu::init(&Cpu::cpus.cpu(0), false, true);
  Gic_probe::init();
  Vgic::init();
  Psci::init(false);
  Fpu::init(0, false);
  Timer::init(0);

  // The clock code is built from the timer's scale and goes into the Kip page, so it needs both
  // Timer::init and Kip::init.
  Mword scale[4];
  Timer::kip_scale(scale);
  Kip::install_clock_code(scale);
}
