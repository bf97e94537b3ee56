// Starting the application CPUs: the trampoline page and its C entry.
#pragma once

#include "types.h"

namespace App_cpus {

// Boot CPU, interrupts on: fills the trampoline and asks the firmware to
// start every CPU number through it.
void start_all();
// Called by an application CPU's idle thread once it runs on its own
// stack: the next CPU may pass the trampoline.
void release_trampoline();

}

// The C entry of an application CPU, on the trampoline's stack.
extern "C" [[noreturn]] void kernel_main_app_cpu();
