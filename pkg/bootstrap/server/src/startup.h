// The boot sequence and the globals that the boot loader's parts share.
#pragma once

#include <zv/kernel_options.h>

// r0-r3 as the board entered the image; word 2 becomes the moved device tree.
extern unsigned long boot_args[4];

// The kernel UART as the board describes it, and the flags that go with it.
extern Zv_kernel_options::Uart kuart;
extern unsigned kuart_flags;

[[noreturn]] void startup(char const *cmdline);
