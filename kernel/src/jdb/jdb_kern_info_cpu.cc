// "kc": the processor's identification and system registers and its cache
// geometry. Registers that an ARMv7-A core with the virtualisation
// extensions does not have, or that only the secure world reaches (QEMU
// counts NSACR among them), would be undefined instructions from HYP mode:
// they show as dashes.

#include "jdb.h"
#include "jdb_kern_info.h"
#include "jdb_setup.h"

namespace {

// A printf-style call does not convert its arguments to the format, so this hands "%08lx" exactly
// the type it expects, whatever type Mword stands for.
inline unsigned long ul(Mword v) { return v; }

// One row of the dump: the four operand fields that select a CP15 register in an MRC instruction.
// A row with present false is still listed, but its register is not read.
struct Reg
{
  char const *label;
  Unsigned8 opc1, crn, crm, opc2;
  bool present;                        // on every core this kernel runs on
};

// An MRC of the register into r0.
constexpr Unsigned32 mrc(Reg const &r)
{
  // The constant fixes everything but the register: an MRC from coprocessor 15 into r0. The fields
  // go to bit 21 (opc1), 16 (crn), 5 (opc2) and 0 (crm). They are not masked, so opc1 and opc2
  // must stay within 0 to 7 and crn and crm within 0 to 15, or they spill into their neighbours.
  // "Control Register" (0, 1, 0, 0) gives 0xee110f10, "TLB Lockdown VA Register" (5, 15, 5, 2)
  // gives 0xeebf0f55.
  return 0xee100f10 | Unsigned32(r.opc1) << 21 | Unsigned32(r.crn) << 16 | Unsigned32(r.opc2) << 5
         | r.crm;
}

// The order here is the order on the screen. The first two rows must stay "Main ID" and "Cache
// type", because show() fetches them by index for its summary.
constexpr Reg regs[] = {
  {"Main ID", 0, 0, 0, 0, true},
  {"Cache type", 0, 0, 0, 1, true},
  {"TCM Status", 0, 0, 0, 2, true},
  {"TLB Type", 0, 0, 0, 3, true},
  {"Processor Feature Register 0", 0, 0, 1, 0, true},
  {"Processor Feature Register 1", 0, 0, 1, 1, true},
  {"Debug Feature Register 0", 0, 0, 1, 2, true},
  {"Auxiliary Feature Register 0", 0, 0, 1, 3, true},
  {"Memory Model Feature Register 0", 0, 0, 1, 4, true},
  {"Memory Model Feature Register 1", 0, 0, 1, 5, true},
  {"Memory Model Feature Register 2", 0, 0, 1, 6, true},
  {"Memory Model Feature Register 3", 0, 0, 1, 7, true},
  {"Instruction Set Attribute Reg 0", 0, 0, 2, 0, true},
  {"Instruction Set Attribute Reg 1", 0, 0, 2, 1, true},
  {"Instruction Set Attribute Reg 2", 0, 0, 2, 2, true},
  {"Instruction Set Attribute Reg 3", 0, 0, 2, 3, true},
  {"Instruction Set Attribute Reg 4", 0, 0, 2, 4, true},
  {"Instruction Set Attribute Reg 5", 0, 0, 2, 5, true},
  {"Control Register", 0, 1, 0, 0, true},
  {"Auxiliary Control Register", 0, 1, 0, 1, true},
  {"Coprocessor Access Control Reg", 0, 1, 0, 2, true},
  {"Secure Configuration Register", 0, 1, 1, 0, false},
  {"Secure Debug Enable Register", 0, 1, 1, 1, false},
  {"Non-Secure Access Control Reg", 0, 1, 1, 2, false},
  {"Translation Table Base Reg 0", 0, 2, 0, 0, true},
  {"Translation Table Base Reg 1", 0, 2, 0, 1, true},
  {"Translation Table Base Control Reg", 0, 2, 0, 2, true},
  {"Domain Access Control Register", 0, 3, 0, 0, true},
  {"Data Fault Status Register", 0, 5, 0, 0, true},
  {"Instruction Fault Status Register", 0, 5, 0, 1, true},
  {"Fault Address Register", 0, 6, 0, 0, true},
  {"Instruction Fault Address Register", 0, 6, 0, 2, true},
  {"Data Cache Lockdown Register", 0, 9, 0, 0, false},
  {"Instruction Cache Lockdown Register", 0, 9, 0, 1, false},
  {"Data TCM Region Register", 0, 9, 1, 0, false},
  {"Instruction TCM Region Register", 0, 9, 1, 1, false},
  {"Data TCM Non-secure Control Access Reg", 0, 9, 1, 2, false},
  {"Instruction TCM Non-secure Control Access Reg", 0, 9, 1, 3, false},
  {"TCM Selection Register", 0, 9, 2, 0, false},
  {"Cache Behavior Override Register", 0, 9, 8, 0, false},
  {"TLB Lockdown Register", 0, 10, 0, 0, false},
  {"Primary Region Remap Register", 0, 10, 2, 0, true},
  {"Normal Region Remap Register", 0, 10, 2, 1, true},
  {"DMA Ident and Status Register present", 0, 11, 0, 0, false},
  {"DMA Ident and Status Register queued", 0, 11, 0, 1, false},
  {"DMA Ident and Status Register running", 0, 11, 0, 2, false},
  {"DMA Ident and Status Register interrupting", 0, 11, 0, 3, false},
  {"DMA User Accessibility Register", 0, 11, 1, 0, false},
  {"DMA Channel Number Register", 0, 11, 2, 0, false},
  {"DMA Control Register", 0, 11, 4, 0, false},
  {"DMA Internal Start Address Register", 0, 11, 5, 0, false},
  {"DMA External Start Address Register", 0, 11, 6, 0, false},
  {"DMA Internal End Address Register", 0, 11, 7, 0, false},
  {"DMA Channel Status Register", 0, 11, 8, 0, false},
  {"DMA Context ID Register", 0, 11, 15, 0, false},
  {"Secure or Non-Secure Vector Base Address Reg", 0, 12, 0, 0, true},
  {"Monitor Vector Base Address Register", 0, 12, 0, 1, false},
  {"Interrupt Status Register", 0, 12, 1, 0, true},
  {"FCSE PID Register", 0, 13, 0, 0, true},
  {"Context ID Register", 0, 13, 0, 1, true},
  {"User Read/Write Thread and Proc. ID Register", 0, 13, 0, 2, true},
  {"User Read Only Thread and Proc. ID Register", 0, 13, 0, 3, true},
  {"Privileged Only Thread and Proc. ID Register", 0, 13, 0, 4, true},
  {"Peripheral Port Memory Remap Register", 0, 15, 2, 4, false},
  {"Sec User and Non-sec Access Validation Cntr R", 0, 15, 9, 0, false},
  {"Performance Montior Control Register", 0, 15, 12, 0, false},
  {"Cycle Counter Register", 0, 15, 12, 1, false},
  {"Counter Register 0", 0, 15, 12, 2, false},
  {"Counter Register 1", 0, 15, 12, 3, false},
  {"System Validation Cache Size Mask Register", 0, 15, 14, 0, false},
  {"TLB Lockdown Index Register", 5, 15, 4, 2, false},
  {"TLB Lockdown VA Register", 5, 15, 5, 2, false},
  {"TLB Lockdown PA Register", 5, 15, 6, 2, false},
  {"TLB Lockdown Attributes Register", 5, 15, 7, 2, false},
};

// Adding or removing a row stops the build until the count is changed too, so a row cannot get
// lost unnoticed.
static_assert(sizeof(regs) / sizeof(regs[0]) == 74);

// Prints one line with the value starting in column 47, counted from 0. "Main ID" has 7
// characters, so after the colon come 47 - 7 - 1 = 39 blanks. The lower bound of 0 matters for
// long labels: printf takes a negative "*" width as left-justified with the positive width, which
// would add blanks instead of none.
void print_reg(Reg const &r)
{
  Mword v;
  int const pad = 47 - int(__builtin_strlen(r.label)) - 1;
  Jdb::printf("%s:%*s", r.label, pad > 0 ? pad : 0, "");
  // The order of the two tests matters: present comes first, so that the MRC is not even tried for
  // a register marked absent. A read that reports failure also ends in dashes, and v, which has no
  // initial value, is printed only after a successful read.
  if (r.present && Jdb::read_cp15(mrc(r), &v))
    Jdb::printf("%08lx\n", ul(v));
  else
    Jdb::printf("--------\n");
}

struct Cpu_info final : Jdb_kern_info
{
  Cpu_info() : Jdb_kern_info('c', "CPU features") {}
  void show() override
  {
    // The results of these two reads are not looked at. Starting from zero keeps the summary lines
    // defined even if a read stores nothing.
    Mword id = 0, ctr = 0;
    Jdb::read_cp15(mrc(regs[0]), &id);
    Jdb::read_cp15(mrc(regs[1]), &ctr);
    Jdb::printf("%47.s: %08lx\n", "Main ID", ul(id));
    Jdb::printf("%47.s: %08lx\n", "Cache type", ul(ctr));
    Jdb::printf("  D-size: %ld   dP: %ld  I-size: %ld iP: %ld\n", long(512 << ((ctr >> 18) & 0xf)),
                long((ctr >> 23) & 1), long(512 << ((ctr >> 6) & 0xf)), long((ctr >> 11) & 1));
    // The table holds the two summary registers as well, so they are read again and appear a
    // second time in the list.
    for (Reg const &r : regs)
      print_reg(r);
  }
};

}

// The sub-command list links the objects themselves, so this one needs static storage to outlive
// the call. It is constructed on the first call, and further calls do not construct it again.
void Jdb_setup::kern_info_cpu() { static Cpu_info c; }
