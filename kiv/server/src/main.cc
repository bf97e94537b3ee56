// kiv, the root task: takes all free RAM from the root pager, builds its
// root name space, starts the init program and serves requests for ever.

#include <stdlib.h>
#include <string.h>

#include <zv/boot_info.h>
#include <zv/cap_selector.h>
#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/kip.h>
#include <zv/protocols.h>

#include "allocator.h"
#include "boot_fs.h"
#include "cap_slot_alloc.h"
#include "command_line.h"
#include "cpu_hotplug_server.h"
#include "dataspace_static.h"
#include "dbg.h"
#include "fatal.h"
#include "find_memory.h"
#include "ipc_result.h"
#include "kernel_calls.h"
#include "loader.h"
#include "name_space.h"
#include "object_pool.h"
#include "runtime_error.h"
#include "server_loop.h"
#include "startup.h"
#include "sys.h"
#include "tessel0_client.h"
#include "vesa_fb.h"

namespace Kiv {

namespace {

enum : uint32_t
{
  Kind_mask = 7, Kind_roottask = 3,
  Entry_rw = 0x805, Entry_rws = 0x80d,
  Kip_size = 0x1000,
};

// A new capability to the root pager, for the init program.
uint32_t new_tessel0_cap()
{
  uint32_t const slot = Object_pool::instance().slots()->alloc();
  // The allocator reports that no slot is left through this bit, not through 0.
  if (slot & ZV_INVALID_CAP_BIT)
    Zv::throw_out_of_memory();
  Zv::Utcb *u = utcb();
  u->values[0] = uint32_t(ZV_PROTO_TESSEL);
  u->buf_desc = 0;
  // The buffer register names the slot in which the kernel puts the capability that comes with the
  // answer, so it has to be set before the call.
  u->buffers[0] = slot | ZV_RCV_ITEM_SINGLE_CAP;
  ipc_check(sys_call(ZV_BASE_PAGER_CAP, Zv::Msg_tag(ZV_PROTO_FACTORY, 1, 0, 0)).tag,
            "Create new tessel0 cap for the initial task.");
  return slot;
}

void fill_root_name_space(uint32_t kip_ds)
{
  register_root_entry("log", Entry_rw, ZV_BASE_LOG_CAP);
  register_root_entry("icu", Entry_rw, ZV_BASE_ICU_CAP);
  // Optional capabilities get a name only when present, so a client looking for an absent one gets
  // -ZV_ENOENT and no dead entry is kept.
  if (cap_is_valid(ZV_BASE_IOMMU_CAP))
    register_root_entry("iommu", Entry_rw, ZV_BASE_IOMMU_CAP);
  if (cap_is_valid(ZV_BASE_ARM_SMCCC_CAP))
    register_root_entry("arm_smc", Entry_rw, ZV_BASE_ARM_SMCCC_CAP);
  register_root_entry("tessel0", Entry_rws, new_tessel0_cap());
  // Registered as an object, not as a selector: Entry::cap asks the object for its capability at
  // each lookup.
  root_name_space().add_static_entry("mem", Entry_rws, &Allocator::root_allocator());
  if (cap_is_valid(ZV_BASE_DEBUGGER_CAP))
    register_root_entry("jdb", Entry_rws, ZV_BASE_DEBUGGER_CAP);
  register_root_entry("kip", Entry_rw, kip_ds);
}

// The root task's module's command line, else the boot information's,
// else the empty default.
char const *command_line(zvutil_zvmod_info const *mbi)
{
  auto const *mods = reinterpret_cast<zvutil_zvmod_mod const *>(uintptr_t(mbi->mods_addr));
  // The first module marked as the root task decides. If it has no command line, the search ends
  // there and the boot information's own is tried.
  for (unsigned i = 0; i < mbi->mods_count; ++i)
    if ((mods[i].flags & Kind_mask) == Kind_roottask)
      {
        if (mods[i].cmdline)
          return reinterpret_cast<char const *>(uintptr_t(mods[i].cmdline));
        break;
      }
  if (mbi->cmdline)
    return reinterpret_cast<char const *>(uintptr_t(mbi->cmdline));
  warn.printf("No command line found, using default!\n");
  return "";
}

// Hears of CPUs coming online from before main on.
Cpu_hotplug_server cpu_hotplug;

// Brings the server up in order of dependence: the KIP is mapped first, since the memory search,
// the address range and the boot information are read from it. Then the objects get capabilities,
// the name space is filled with them, and last the init program starts. main enters server_loop
// after this returns.
void start_up()
{
  debug_mask = Dbg::Info | Dbg::Warn;
  info.printf("Hello world\n");

  if (ipc_result(sched_run_thread(ZV_BASE_SCHEDULER_CAP, uint32_t(ZV_BASE_THREAD_CAP) | ZV_CAP_FPAGE_R,
                                  255)) < 0)
    warn.printf("could not set scheduling priority\n");

  uint32_t kip_phys = 0;
  kip = reinterpret_cast<zv_kernel_info_t *>(tessel0_map_kip(ZV_BASE_PAGER_CAP, 0, 63, &kip_phys));
  if (!kip)
    {
      fatal.printf("could not map KIP\n");
      exit(1);
    }
  boot.printf("KIP @%p\n", static_cast<void *>(kip));

  Zv::Utcb *u = utcb();
  boot.printf("UTCB @%p\n", static_cast<void *>(u));
  if (!u)
    abort();

  touch_boot_info(kip);
  find_memory(kip);

  Zv::Kip::Mem_desc const *d = kip->mem_descs();
  for (unsigned i = 0; i < kip->num_mem_descs(); ++i)
    if (d[i].is_virtual() && d[i].type() == Zv::Kip::Mem_desc::Conventional)
      {
        // The range is widened to whole 1 KB units with an inclusive end: a low word of 0x1234
        // gives 0x1000, a high word of 0xbffffc00 gives 0xbfffffff. With several matching
        // descriptors the last one counts.
        user_space_start = d[i].raw_low() & ~0x3ffU;
        user_space_end = d[i].raw_high() | 0x3ff;
      }
  info.printf("virtual user address space [%lx-%lx]\n", (unsigned long)user_space_start,
              (unsigned long)user_space_end);

  boot_info = kip->user_ptr;
  init_boot_fs();
  auto const *mbi = reinterpret_cast<zvutil_zvmod_info const *>(boot_info);
  Vesa_fb::instance(mbi);
  Object_pool &pool = Object_pool::instance();
  root_name_space_cap = pool.register_server_object(&root_name_space());
  kip_ds = new Dataspace_static(reinterpret_cast<uintptr_t>(kip), kip_phys, Kip_size, ZV_FPAGE_RX,
                                12);
  uint32_t const kip_ds_cap = pool.register_server_object(kip_ds);
  // The "mem" entry refers to this object, which needs its capability before the first client
  // looks the name up.
  pool.register_server_object(&Allocator::root_allocator());

  name_capability(ZV_BASE_TASK_CAP, "kiv");
  name_capability(ZV_BASE_THREAD_CAP, "kiv");
  name_capability(ZV_BASE_PAGER_CAP, "kiv->t0");
  fill_root_name_space(kip_ds_cap);

  boot.printf("mbi @%p\n", static_cast<void const *>(mbi));
  // command_line falls back to an empty string and never answers null, so strlen can be used on
  // the result.
  char const *cmdline = command_line(mbi);
  info.printf("cmdline: %s\n", cmdline);

  Cstr const args = process_command_line(Cstr{cmdline, unsigned(strlen(cmdline))});
  // The root name space is filled by now, so the program's first lookups find their entries.
  Loader::instance().start_program(init_path, args);

  boot.printf("dump of root name space:\n");
  if (boot.on())
    root_name_space().dump(true);
}

}

}

int main()
{
  try
    {
      Kiv::start_up();
      Kiv::server_loop();
    }
  catch (Zv::Runtime_error const &e)
    {
      int const code = Kiv::fatal_exception(e);
      // fatal_exception picks the exit code; 127 ends in abort instead of a normal return.
      if (code == 127)
        abort();
      return code;
    }
}
