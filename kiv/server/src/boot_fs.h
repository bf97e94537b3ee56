// The boot file system: the name spaces "rom" and "rwfs" under the root
// name space, which publish the boot modules.
#pragma once

#include <stdint.h>

namespace Kiv {

void init_boot_fs();

// A boot module by its path "rom/<name>" (the module's name: the first
// word of its command line behind its last "/"); false when there is
// none.
struct Boot_module
{
  uintptr_t start, end;
};
bool find_boot_module(char const *path, unsigned len, Boot_module *m);

// The boot information the boot loader left (set by start-up).
extern uintptr_t boot_info;

}
