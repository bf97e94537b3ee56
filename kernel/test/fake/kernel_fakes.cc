/*
 * Replaces the kernel's fatal stops and boot records in a test process. A stop throws Kernel_stop,
 * so control never returns to the code that asked for it, and stop_message() can hand the text to
 * the test. fake_kip() and fake_koptions() each give out one static object that lives as long as
 * the process.
 */
#include "kernel_fakes.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kassert.h"
#include "kip.h"
#include "kmem.h"
#include "koptions.h"
#include "panic.h"
#include "platform.h"
#include "jdb_hook.h"

void panic(char const *fmt, ...)
{
  // A longer message is cut to 511 characters plus the terminator. Kernel_stop copies the text, so
  // buf may vanish during unwinding.
  char buf[512];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);
  throw Kernel_stop(buf);
}

void assert_fail(char const *expression, char const *, unsigned, void const *)
{
  throw Kernel_stop(std::string("assertion: ") + expression);
}

void kernel_exit(int code)
{ throw Kernel_stop("kernel_exit " + std::to_string(code)); }

void set_exit_hook(void (*)()) {}

bool kernel_running;

void Platform::reset() { throw Kernel_stop("reset"); }

Jdb_hook::Trap_handler *Jdb_hook::trap_handler;

void enter_debugger(char const *reason)
{ throw Kernel_stop(std::string("debugger: ") + reason); }

void enter_debugger_text(char const *text, unsigned len)
{ throw Kernel_stop("debugger text: " + std::string(text, len)); }


Kip *fake_kip()
{
  alignas(4096) static unsigned char page[4096];
  // Fills the page only while it is not the current Kip, so repeated calls keep what a test stored
  // in it.
  if (Kip::k() != reinterpret_cast<Kip *>(page))
    {
      std::memset(page, 0, sizeof(page));
      Kip *k = reinterpret_cast<Kip *>(page);
      k->magic = Zv::Kip::Magic;
      k->version = Zv::Kip::Version;
      k->offset_version_strings = 0x41;
      // The offset goes in the upper 16 bits, the count in the lower.
      k->mem_info = Unsigned32(Zv::Kip::Mem_descs_offset) << 16 | Zv::Kip::Mem_descs_count;
      Kip::init(k);
    }
  return reinterpret_cast<Kip *>(page);
}

Zv_kernel_options::Options &fake_koptions()
{
  static Zv_kernel_options::Options o;
  return o;
}

Zv_kernel_options::Options const *Koptions::o() { return &fake_koptions(); }

// The per-CPU section of a test process: a small area with its bounds.
asm(".data\n"
    ".balign 64\n"
    ".global _per_cpu_data_start\n_per_cpu_data_start:\n"
    ".space 256\n"
    ".global _per_cpu_data_end\n_per_cpu_data_end:\n"
    ".text\n");

// No log-point records: the fake switches have none (log_point.h).
asm(".data\n"
    ".balign 4\n"
    ".global _log_events_start\n_log_events_start:\n"
    ".global _log_events_end\n_log_events_end:\n"
    ".text\n");
