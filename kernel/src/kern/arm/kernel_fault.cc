// Faults of the kernel itself, and the exception dump.

#include <stdio.h>

#include "cpu.h"
#include "entry_frame.h"
#include "jdb_hook.h"
#include "mem_op.h"
#include "panic.h"
#include "thread.h"

// Prints exception frames and handles faults taken in the kernel itself. A fault may first end as
// a failed cache operation of the current thread, which resumes through its own entry frame.
// Otherwise the syndrome and, for a data abort, the address are read from the HYP registers into
// the frame, which is dumped before the debugger is entered and the kernel exits. The dump takes
// class, error and pfa from the frame alone, so the fault path must fill them first.
extern "C" char _kernel_image_end[];

namespace {

// A class without a name gives an empty string, not null, because the result goes straight to a
// %s.
char const *class_name(unsigned cls)
{
  switch (cls)
    {
    case 0: return "undef insn";
    case 1: return "WFx";
    case 3: return "MCR (CP15)";
    case 4: return "MCRR (CP15)";
    case 5: return "MCR (CP14)";
    case 6: return "LDC (CP14)";
    case 7: return "coproc trap";
    case 8: return "MRC (CP10)";
    case 10: return "BXJ";
    case 12: return "MRRC (CP14)";
    case 17: return "SVC";
    case 18: return "HVC";
    case 19: return "SMC";
    case 32: return "prefetch abt (usr)";
    case 33: return "prefetch abt (kernel)";
    case 36: return "data abt (user)";
    case 37: return "data abt (kernel)";
    case 62: return "<TrExc>";
    case 63: return "<IPC>";
    default: return "";
    }
}

// The arguments are pasted into the instruction text, so they must be literal tokens, not
// variables.
#define MRC(op1, crn, crm, op2) \
  ({ Mword v_; asm volatile("mrc p15, " #op1 ", %0, " #crn ", " #crm ", " #op2 : "=r"(v_)); v_; })

inline unsigned long ul(Mword v) { return v; }

}

void dump_exception(Kernel_entry_frame const *f)
{
  unsigned cls = f->exception_class();
  printf("EXCEPTION: (%02x) %s pfa=%08lx, error=%08lx psr=%08lx\n", cls,
         class_name(cls), ul(f->pfa), ul(f->error), ul(f->psr));
  // The places of r13 to r15 in the second row hold usp, ulr and pc.
  printf("R[0]: %08lx %08lx %08lx %08lx  %08lx %08lx %08lx %08lx\n"
         "R[8]: %08lx %08lx %08lx %08lx  %08lx %08lx %08lx %08lx\n",
         ul(f->r[0]), ul(f->r[1]), ul(f->r[2]), ul(f->r[3]), ul(f->r[4]), ul(f->r[5]),
         ul(f->r[6]), ul(f->r[7]), ul(f->r[8]), ul(f->r[9]), ul(f->r[10]), ul(f->r[11]),
         ul(f->r[12]), ul(f->usp), ul(f->ulr), ul(f->pc));

  Mword const image_start = 0xf0000000;
  Mword const image_end = reinterpret_cast<Mword>(_kernel_image_end);
  if (f->pc < image_start || f->pc >= image_end)
    return;
  printf("Data around PC at 0x%lx:\n", ul(f->pc));
  // Six words on either side of pc, clipped to the image: for pc 0xf0000008 the loop starts at
  // 0xeffffff0 but prints from 0xf0000000.
  for (Mword a = f->pc - 24; a <= f->pc + 24; a += 4)
    if (a >= image_start && a < image_end)
      printf("%s0x%08lx: %08x\n", a == f->pc ? "->" : "  ", ul(a),
             static_cast<unsigned>(*reinterpret_cast<Unsigned32 const *>(a)));
}

void kernel_fault(Kernel_entry_frame *f, unsigned code)
{
  // A user cache maintenance that met memory without a kernel mapping:
  // the thread gets the error and goes on, the kernel stack is dropped.
  if (code == Kf_dabt)
    if (Thread *t = Thread::current_thread(); t->magic() == Thread::Magic)
      if (Kernel_entry_frame *u = t->regs(); Mem_op::end_on_fault(t, u))
        asm volatile("mov sp, %0\n\t"
                     "b return_from_trap"
                     : : "r"(u) : "memory");

  unsigned const cpu = Cpu::executing();
  Mword hsr = MRC(4, c5, c2, 0);
  f->error = hsr;
  switch (code)
    {
    case Kf_pabt:
      // The top six bits are replaced by the class for the vector taken, here 0x21 = 33, the
      // kernel prefetch abort of class_name; the low 26 bits of hsr stay.
      f->error = (hsr & 0x03ffffff) | (0x21U << 26);
      printf("KERNEL%d: Instruction abort at %lx hsr=%lx\n", cpu, ul(MRC(4, c6, c0, 2)), ul(hsr));
      break;
    case Kf_dabt:
      f->error = (hsr & 0x03ffffff) | (0x25U << 26);
      f->pfa = MRC(4, c6, c0, 0);
      printf("KERNEL%d: Data abort: pc=%lx pfa=%lx hsr=%lx\n", cpu, ul(f->pc), ul(f->pfa), ul(hsr));
      break;
    case Kf_undef:
    case Kf_hvc:
      f->error = (hsr & 0x03ffffff) | ((code == Kf_undef ? 0U : 0x11U) << 26);
      printf("KERNEL%d: %s fault at lr=%lx pc=%lx hsr=%lx\n", cpu,
             code == Kf_undef ? "Undefined instruction" : "SWI", ul(f->ulr), ul(f->pc), ul(hsr));
      break;
    default:
      printf("KERNEL%d: Unknown hyp fault at %lx hsr=%lx\n", cpu, ul(f->pc), ul(hsr));
      break;
    }
  dump_exception(f);
  enter_debugger("In-kernel fault");
  kernel_exit(1);
}

extern "C" [[noreturn]] void invalid_irq_handler()
{ panic("Invalid IRQ handler."); }
