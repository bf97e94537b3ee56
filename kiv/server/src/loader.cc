// The core of the loader: the runtime's ELF segments are copied into
// fresh pages and mapped into the new task before it runs, and the
// capabilities of its fixed slots are mapped. The task's region map is
// the pager of its thread; the loaded image and the UTCB area are closed
// areas in it. The initial stack and the parent object come with the
// rest of the loader.

#include "loader.h"

#include <string.h>

#include <zv/cap_selector.h>
#include <zv/fpage.h>
#include <zv/invoke.h>
#include <zv/map_item.h>
#include <zv/protocols.h>

#include "boot_fs.h"
#include "cap_slot_alloc.h"
#include "dataspace_cont.h"
#include "dbg.h"
#include "ipc_result.h"
#include "kernel_calls.h"
#include "name_space.h"
#include "own_env.h"
#include "object_pool.h"
#include "page_alloc.h"
#include "region_map.h"
#include "runtime_error.h"
#include "sys.h"

namespace Kiv {

namespace {

enum : uint32_t
{
  Utcb_area = 0xb3000000,
  Utcb_area_order = 13,
  Prog_prio = 2,
  First_named_slot = 0x15000,
  Thread_control_bind = 0x1210000,
  Op_ex_regs = 1,
  Region_map_slot = 0x10000,
  Pt_load = 1,
  Pf_x = 1, Pf_w = 2, Pf_r = 4,
  Em_arm = 40,
};

struct Boot_module
{
  uintptr_t start, end;
};

struct Elf_ehdr
{
  uint8_t ident[16];
  uint16_t type, machine;
  uint32_t version, entry, phoff, shoff, flags;
  uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};

struct Elf_phdr
{
  uint32_t type, offset, vaddr, paddr, filesz, memsz, flags, align;
};

static_assert(sizeof(Elf_ehdr) == 52 && sizeof(Elf_phdr) == 32);

uint32_t obj(uint32_t sel) { return (sel & ZV_FPAGE_ADDR_MASK) | 0x37; }

uint32_t new_slot()
{
  uint32_t const s = Cap_slot_alloc::instance().alloc();
  if (s & ZV_INVALID_CAP_BIT)
    Zv::throw_out_of_memory();
  return s;
}

Elf_ehdr const *check_elf(Boot_module const &m)
{
  auto const *h = reinterpret_cast<Elf_ehdr const *>(m.start);
  size_t const size = m.end - m.start;
  if (size < sizeof(Elf_ehdr) || memcmp(h->ident, "\x7f" "ELF", 4) || h->ident[4] != 1
      || h->ident[5] != 1 || h->machine != Em_arm
      || h->phentsize != sizeof(Elf_phdr) || h->phoff > size
      || size - h->phoff < uint32_t(h->phnum) * sizeof(Elf_phdr))
    {
      ldr.printf("file is not an ELF binary\n");
      Zv::throw_error(-ZV_EINVAL, "not an ELF binary");
    }
  return h;
}

// One PT_LOAD segment into fresh, mapped pages of the task.
void load_segment(Boot_module const &m, Elf_phdr const &ph, uint32_t task)
{
  uint32_t const in_page = ph.offset & 0xfff;
  if (ph.filesz && in_page != (ph.paddr & 0xfff))
    {
      ldr.printf("malformed ELF file, file offset and paddr mismatch\n");
      Zv::throw_error(-ZV_EINVAL, "malformed elf file");
    }
  if (ph.filesz > m.end - m.start || ph.offset > m.end - m.start - ph.filesz)
    Zv::throw_error(-ZV_EINVAL, "malformed elf file");

  size_t const size = (size_t(ph.memsz) + in_page + 0xfff) & ~size_t(0xfff);
  auto *mem = static_cast<char *>(Page_alloc::instance().alloc(size, 0x1000));
  if (!mem)
    Zv::throw_error(-ZV_ENOMEM, "ELF loader could not allocate memory");
  memset(mem, 0, size);
  memcpy(mem, reinterpret_cast<char const *>(m.start + ph.offset - in_page), ph.filesz + in_page);
  uintptr_t const local = reinterpret_cast<uintptr_t>(mem);
  mem_op(3, local, local + size);
  mem_op(0, local, local + size);

  unsigned const rights = (ph.flags & Pf_r ? unsigned(ZV_FPAGE_RO) : 0U)
                          | (ph.flags & Pf_w ? unsigned(ZV_FPAGE_W) : 0U)
                          | (ph.flags & Pf_x ? unsigned(ZV_FPAGE_X) : 0U);
  uint32_t const target = ph.paddr & ~0xfffU;
  for (size_t off = 0; off < size; off += 0x1000)
    ipc_check(task_map(task, target + off, Zv_fpage::mem(local + off, 12, rights).raw()),
              "attaching ELF segment");
}

}

Loader &Loader::instance()
{
  static Loader l;
  return l;
}

void Loader::start_program(Cstr path, Cstr args)
{
  info.printf("Starting: %.*s %.*s\n", int(path.length()), path.p, int(args.length()), args.p);

  static char const runtime[] = "rom/orvu";
  auto const *ds = dynamic_cast<Dataspace_cont const *>(open_file(Cstr{runtime, sizeof(runtime) - 1}));
  if (!ds)
    Zv::throw_error(-ZV_ENOENT, runtime);
  Boot_module const m{ds->start(), ds->start() + ds->size()};
  Elf_ehdr const *h = check_elf(m);
  info.printf("loading '%s'\n", runtime);

  Own_env const &env = *own_env;
  uint32_t const task = new_slot();
  uint32_t const thread = new_slot();
  ipc_check(factory_create_task(env.factory, task, Zv_fpage::mem(Utcb_area, Utcb_area_order).raw()));
  ipc_check(factory_create_thread(env.factory, thread));

  auto *rm = new Region_map;
  if (!rm)
    Zv::throw_out_of_memory();
  uint32_t const rm_cap = Object_pool::instance().register_server_object(rm);

  auto const *ph = reinterpret_cast<Elf_phdr const *>(m.start + h->phoff);
  uint64_t lo = ~0ULL, hi = 0;
  for (unsigned i = 0; i < h->phnum; ++i)
    if (ph[i].type == Pt_load && ph[i].memsz)
      {
        load_segment(m, ph[i], task);
        uint64_t const s = ph[i].paddr & ~0xfffU, e = uint64_t(ph[i].paddr) + ph[i].memsz;
        lo = s < lo ? s : lo;
        hi = e > hi ? e : hi;
      }
  // Nothing is attached over what the loader mapped itself.
  uint32_t at = Utcb_area;
  rm->reserve_area(&at, 1U << Utcb_area_order, Region_map::F_reserved, 0);
  at = uint32_t(lo);
  if (hi > lo)
    rm->reserve_area(&at, uint32_t(hi - lo), Region_map::F_reserved, 0);

  struct { uint32_t slot, src; } const fixed[] = {
    {ZV_BASE_TASK_CAP, task}, {ZV_BASE_FACTORY_CAP, env.factory},
    {ZV_BASE_THREAD_CAP, thread}, {ZV_BASE_SCHEDULER_CAP, env.scheduler},
    {ZV_BASE_LOG_CAP, env.log}, {Region_map_slot, rm_cap},
  };
  for (auto const &f : fixed)
    ipc_check(task_map(task, f.slot | ZV_ITEM_MAP, obj(f.src)));
  uint32_t next = First_named_slot;
  root_name_space().for_each([&](Entry const &e) {
    bool const jdb = e.name_len() == 3 && !memcmp(e.name(), "jdb", 3);
    uint32_t const dest = jdb ? uint32_t(ZV_BASE_DEBUGGER_CAP) : next;
    if (!jdb)
      next += 0x1000;
    ipc_check(task_map(task, dest | ZV_ITEM_MAP, obj(e.cap())));
  });

  Zv::Utcb *u = utcb();
  u->values[0] = Thread_control_bind;
  u->values[1] = Region_map_slot;       // pager and exception handler: the region map
  u->values[2] = Region_map_slot;
  u->values[3] = u->values[4] = 0;
  u->values[5] = Utcb_area;
  Zv::Map_item{ZV_ITEM_MAP, obj(task)}.put(u, 6);
  ipc_check(sys_call(thread, Zv::Msg_tag(ZV_PROTO_THREAD, 6, 1, 0)).tag);

  ipc_check(sched_run_thread(env.scheduler, thread | ZV_CAP_FPAGE_R, Prog_prio));

  u->values[0] = Op_ex_regs;
  u->values[1] = h->entry;
  u->values[2] = 0;                     // the runtime sets up its own stack
  sys_call(thread, Zv::Msg_tag(ZV_PROTO_THREAD, 3, 0, 0));
}

}
