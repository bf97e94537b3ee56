// The kernel's last-resort paths. None of them returns. abort() (from the
// C library's header) offers the situation to the kernel debugger first.
#pragma once

#include <stdlib.h>

[[noreturn]] void panic(char const *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void kernel_exit(int code);
void set_exit_hook(void (*hook)());

// The end of the run (start-up's): reset when the exit question was asked,
// else stop the CPU.
[[noreturn]] void kernel_halt(int code);

// Set while the kernel thread runs; cleared by kernel_exit.
extern bool kernel_running;
