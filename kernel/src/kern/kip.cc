/*
 * Provides the kernel info page the image carries and keeps it up to date at run time. The
 * template holds the header and the strings. init records where the page lies and adds the user
 * address range, and install_clock_code later writes into the page init recorded, so init must run
 * first. add_mem_desc and overlap walk the same descriptor array, the first to claim a free slot,
 * the second to compare physical ranges.
 */
#include "kip.h"

#include <string.h>

#include "mem_unit.h"
#include "panic.h"

#define STR(x) #x
#define XSTR(x) STR(x)

namespace {

using Zv::Kip::Mem_desc;

// The page as the image carries it; the boot loader and Kip::init fill it.
struct Kip_page
{
  zv_kernel_info_t hdr;
  char fill0[Zv::Kip::Mem_descs_offset - sizeof(zv_kernel_info_t)];
  Mem_desc mem_descs[Zv::Kip::Mem_descs_count];
  char strings[Zv::Kip::Clock_us_code - Zv::Kip::Strings_offset];
  char code_and_scale[Zv::Kip::Page_size - Zv::Kip::Clock_us_code];
};
static_assert(sizeof(Kip_page) == Zv::Kip::Page_size);
static_assert(__builtin_offsetof(Kip_page, strings) == Zv::Kip::Strings_offset);

constexpr zv_kernel_info_t kip_header()
{
  zv_kernel_info_t h{};
  h.magic = Zv::Kip::Magic;
  h.version = Zv::Kip::Version;
  // Stored in units of 16 bytes, so the strings must begin at a multiple of 16: a value of 0x41
  // means offset 0x410.
  h.offset_version_strings = Zv::Kip::Strings_offset / 16;
  // Array offset in the upper half, slot count in the lower: offset 0x210 with 64 slots gives
  // 0x02100040.
  h.mem_info = Unsigned32(Zv::Kip::Mem_descs_offset) << 16 | Unsigned32(Zv::Kip::Mem_descs_count);
  return h;
}

__attribute__((section(".kip"), used, aligned(4096)))
constinit Kip_page kip_template = {
  kip_header(), {}, {},
    "\e[1;32mWelcome to Zv/Zelkor!\n"
    "\e[32mZv/Zelkor microkernel on arm\n"
    "rev: " BUILD_REV " compiled with gcc " __VERSION__ "\n"
    "QEMU Virtual Platform, build #" XSTR(BUILD_NUMBER) " " BUILD_DATE "\e[0m\0"
    "abiver:3\0"
    "armv6plus\0"
    "arm:hyp\0"
    "kip_syscalls\0"
    "jdb\0",
  {},
};

}

Kip *Kip::_kip;

void Kip::init(Kip *page)
{
  _kip = page;
  page->scheduler_granularity = 1000;
  page->platform_info.is_mp = 1;
  // The whole user-visible address range.
  add_mem_desc(page, Mem_desc(0, 0xffffffff, Mem_desc::Conventional, 0, true));
}

void Kip::add_mem_desc(Kip *kip, Mem_desc const &d)
{
  for (Mem_desc *m = kip->mem_desc_begin(); m < kip->mem_desc_end(); ++m)
    if (m->is_free())
      {
        *m = d;
        return;
      }
  panic("Too few memory descriptors in KIP");
}

extern "C" char kip_clock_us_code[], kip_clock_us_code_end[];
extern "C" char kip_clock_ns_code[], kip_clock_ns_code_end[];

void Kip::install_clock_code(Mword const scale[4])
{
  char *page = reinterpret_cast<char *>(_kip);
  Mword const at[4] = {Zv::Kip::Clock_us_scale, Zv::Kip::Clock_us_scale2,
                       Zv::Kip::Clock_ns_scale, Zv::Kip::Clock_ns_scale2};
  for (unsigned i = 0; i < 4; ++i)
    memcpy(page + at[i], &scale[i], sizeof(Mword));
  memcpy(page + Zv::Kip::Clock_us_code, kip_clock_us_code, kip_clock_us_code_end - kip_clock_us_code);
  memcpy(page + Zv::Kip::Clock_ns_code, kip_clock_ns_code, kip_clock_ns_code_end - kip_clock_ns_code);
  // The routines were written as data; without this step an instruction fetch could still see the
  // old bytes.
  Mem_unit::make_coherent_to_pou(page + Zv::Kip::Clock_us_code, 0x100);
}

Kip::Overlap Kip::overlap(Unsigned64 start, Unsigned64 end)
{
  Overlap o;
  for (Mem_desc *d = mem_desc_begin(); d != mem_desc_end(); ++d)
    {
      if (d->is_free() || d->is_virtual())
        continue;
      // The descriptor's end is inclusive. It is widened before the 1 is added, because 0xffffffff
      // + 1 would wrap to 0 in 32 bits and the top range would seem to end before it starts.
      Unsigned64 const ds = d->start(), de = Unsigned64(d->end()) + 1;
      if (ds >= end || de <= start)
        continue;
      // One descriptor must cover the range alone; two that cover it only together leave this
      // false.
      bool const whole = ds <= start && de >= end;
      if (d->type() == Mem_desc::Reserved)
        {
          o.resv_any = true;
          o.resv_all |= whole;
        }
      else if (d->type() == Mem_desc::Conventional)
        {
          o.ram_any = true;
          o.ram_all |= whole;
        }
    }
  return o;
}
