// What a program started by the root task finds when its first thread
// runs: its capabilities in fixed slots, and on its initial stack, from
// the stack pointer up, argc, the argument pointers, an empty environment,
// the aux vector, the environment block, the named-capability list, the
// aux block and the argument strings.
#pragma once

#include <stdint.h>

namespace Zv {

// Capability slots (selectors) beside those of zv_default_caps_t: task
// 0x1000, factory 0x2000, main thread 0x3000, log 0x5000, scheduler
// 0x7000 and the debugger object 0xa000.
enum Prog_cap : uint32_t
{
  Prog_region_map = 0x10000,     // also the pager and exception handler
  Prog_mem_alloc = 0x11000,
  Prog_parent = 0x13000,
  Prog_kip_ds = 0x14000,
  Prog_first_named = 0x15000,    // the root name space's entries, in name order
};

// Tags of the aux vector; those below 240 are the System V ABI's.
enum Aux_tag : uint32_t
{
  AT_NULL = 0, AT_PHDR = 3, AT_PHNUM = 5, AT_PAGESZ = 6, AT_BASE = 7, AT_ENTRY = 9,
  AT_UID = 11, AT_EUID = 12, AT_GID = 13, AT_EGID = 14,
  AT_AUX_BLOCK = 240, AT_ENV_BLOCK = 241, AT_KIP_ADDR = 242,
};

struct Elf_auxv
{
  uint32_t tag;
  uint32_t value;
};

// Capabilities (selectors) and UTCBs of the program.
struct Env_block
{
  uint32_t parent;
  uint32_t region_map;
  uint32_t mem_alloc;
  uint32_t log;
  uint32_t main_thread;
  uint32_t factory;
  uint32_t scheduler;
  uint32_t first_free_cap;      // a slot index, not a selector
  uint32_t utcb_area;           // memory flexpage, no rights
  uint32_t first_free_utcb;
  uint32_t named_caps;          // the lowest Named_cap_entry
};
static_assert(sizeof(Env_block) == 44);

struct Aux_block
{
  uint32_t binary;              // the program path (argv[0])
  uint32_t kip_ds;
  uint32_t dbg;                 // debug mask for the program
  uint32_t ldr_flags;
};
static_assert(sizeof(Aux_block) == 16);

// One named capability; the list ends with an entry whose selector is the
// invalid one. A name of 16 characters or more has no terminator.
struct Named_cap_entry
{
  enum : uint32_t { Name_len = 16, End_flags = 0xffffffff };

  uint32_t cap;
  uint32_t flags;
  char name[Name_len];
};
static_assert(sizeof(Named_cap_entry) == 24);

}
