// The boot file system: every payload module of the boot information as
// a static dataspace, named in the name space "rom" (read only) or, for
// modules whose command line carries the word ":rw", "rwfs" (writable);
// both hang off the root name space, each with its listing ".dirinfo".
#pragma once

#include <stdint.h>

#include <zv/boot_info.h>

#include "command_line.h"

namespace Kiv {

class Dataspace;
class Name_space;

// Builds "rom" and "rwfs" under the root name space from the boot
// information the boot loader left (boot_info).
void init_boot_fs();
// The same from the given boot information, under root.
void init_boot_fs(Name_space &root, zvutil_zvmod_info const *mbi);

// The file a path names from the root name space ("rom/vek"), or null
// when it names no dataspace.
Dataspace *open_file(Cstr path);

// Asks the root pager for the boot loader's pages [address, address +
// 2^order) at their own addresses.
void claim_boot_pages(uint32_t address, unsigned order);

// The name a module is published under: the first word of its command
// line (ending at a space not behind a backslash) behind the word's
// last "/".
Cstr module_name(char const *cmdline);
// Whether a word behind that first one is exactly ":rw".
bool module_writable(char const *cmdline);

// The claims of the modules' pages: modules that continue each other's
// pages are claimed as one range, in naturally aligned pieces.
class Boot_claim
{
public:
  using Claim = void (*)(uint32_t address, unsigned order);

  explicit Boot_claim(Claim c = claim_boot_pages) : _claim(c) {}

  // The module [start, end): continues the pending range, or claims it
  // and begins a new one.
  void add(uint64_t start, uint64_t end);
  // Claims what is pending.
  void flush();

  // [first, last] in pieces of 2^order bytes aligned to their size, each
  // as large as its address and the rest allow.
  static void split(uint64_t first, uint64_t last, Claim c);

private:
  Claim _claim;
  uint64_t _first = ~uint64_t(0);
  uint64_t _last = 0;
};

// The boot information the boot loader left (set by start-up).
extern uintptr_t boot_info;

}
