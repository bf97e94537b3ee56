// The kernel options record: in the kernel image, filled by the boot loader
// from the kernel's command line and the board's serial port. It need not
// be aligned, so it is packed (and accessed byte by byte).
#pragma once

#include <stdint.h>

namespace Zv_kernel_options {

enum : uint32_t
{
  Magic = 0x5a764b43,             // "CKvZ" in memory
  Version_current = 3,
};

enum Uart_type : uint8_t
{
  Uart_type_invalid = 0,
  Uart_type_ioport = 1,
  Uart_type_mmio = 2,
};

enum Flags : uint32_t
{
  F_wait           = 0x1,
  F_serial_esc     = 0x2,
  F_noserial       = 0x4,
  F_noscreen       = 0x8,
  F_esc            = 0x10,
  F_nojdb          = 0x20,
  F_nohlt          = 0x80,
  F_apic           = 0x100,
  F_loadcnt        = 0x200,
  F_watchdog       = 0x400,
  F_keymap_de      = 0x800,
  F_irq0           = 0x2000,
  F_nosfn          = 0x8000,
  F_jdb_never_stop = 0x10000,
  F_kmemsize       = 0x20000,
  F_tbuf_entries   = 0x40000,
  F_out_buf        = 0x80000,
  F_uart_baud      = 0x100000,
  F_uart_base      = 0x200000,
  F_uart_irq       = 0x400000,
  F_jdb_cmd        = 0x800000,
};

struct __attribute__((packed)) Uart
{
  uint8_t variant;
  uint8_t _unused[7];
  uint32_t base_baud;             // reference clock in Hz
  uint32_t baud;
  uint16_t irqno;
  uint8_t reg_shift;
  uint8_t access_type;            // Uart_type
  uint64_t base_address;
};

struct __attribute__((packed)) Options
{
  uint32_t magic;
  uint32_t version;
  uint32_t flags;
  uint32_t kmemsize;
  Uart uart;
  uint64_t core_spin_addr;
  char jdb_cmd[128];
  uint32_t tbuf_entries;
  uint32_t out_buf;
};

static_assert(sizeof(Uart) == 28);
static_assert(__builtin_offsetof(Uart, base_baud) == 8);
static_assert(__builtin_offsetof(Uart, irqno) == 16);
static_assert(__builtin_offsetof(Uart, access_type) == 19);
static_assert(__builtin_offsetof(Uart, base_address) == 20);
static_assert(sizeof(Options) == 188);
static_assert(__builtin_offsetof(Options, uart) == 16);
static_assert(__builtin_offsetof(Options, core_spin_addr) == 44);
static_assert(__builtin_offsetof(Options, jdb_cmd) == 52);
static_assert(__builtin_offsetof(Options, tbuf_entries) == 180);
static_assert(__builtin_offsetof(Options, out_buf) == 184);

}
