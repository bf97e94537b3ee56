// The test kernel: a stand-in for the kernel that board tests boot through
// the boot loader. It carries a kernel info page template and a kernel
// options record, prints what it finds in them on the PL011 and powers
// the board off. tools/boardtest/tkreport.py parses the report.
//
// Report, one record per line, "TK: " then a record name and its fields.
// Numbers are hex with "0x" or decimal without; text (always the last
// field of its line, running to the line end) shows bytes outside
// 0x20-0x7e and "\" as "\xNN". In this order:
//
//   TK: mode <CPSR mode, hex: 0x1a HYP, 0x13 supervisor>
//   TK: kip addr <hex> magic <hex> version <hex>
//   TK: md <slot> <word 0> <word 1>           every descriptor of a type not 0
//   TK: entry tessel0_eip <hex> root_eip <hex> user_ptr <hex>
//   TK: code tessel0 <word at tessel0_eip> <word behind it>   if the ip is not 0
//   TK: code root <word at root_eip> <word behind it>         if the ip is not 0
//   TK: platform is_mp <hex> name <text>
//   TK: cpuinfo <20 hex words>               the identification words of the page
//   TK: cpuid <20 hex words>                 the same registers, read here
//   TK: bootinfo flags <hex> mods_addr <hex> mods <count> [cmdline <text>]
//   TK: mod <index> flags <hex> start <hex> end <hex> [cmdline <text>]
//                                            these two only if user_ptr is not 0;
//                                            cmdline absent for a null pointer
//   TK: vbe ctrl <hex> mode <hex> total_memory <dec> bytes_per_scanline <dec>
//       x_resolution <dec> y_resolution <dec> bits_per_pixel <dec>
//       red_mask_size <dec> red_field_position <dec> green_mask_size <dec>
//       green_field_position <dec> blue_mask_size <dec> blue_field_position <dec>
//       phys_base <hex> reserved1 <hex>                             (one line)
//                                            only if the boot information has
//                                            frame-buffer records; the frame
//                                            buffer then gets the pattern below
//   TK: options addr <hex> magic <hex> version <dec> flags <hex> kmemsize <hex>
//       tbuf_entries <hex> out_buf <hex> core_spin_addr <hex>      (one line)
//   TK: uart variant <dec> base <hex> access <dec> shift <dec> irq <dec>
//       baud <dec> base_baud <dec>                                  (one line)
//   TK: jdb_cmd <text>
//   TK: feature <text>                       each feature string, in order
//   TK: end
//
// The pattern: the pixel at column x, row y (at phys_base + y x
// bytes_per_scanline + 4 x, as a 32-bit word) is red x & 0xff, green
// y & 0xff, blue (x >> 8 & 0xf) << 4 | (y >> 8 & 0xf), so that a picture of
// the screen shows whether the records say where the display scans out.
//
// With the debugger command "cpu1" (the options record's jdb_cmd) it then
// starts CPU 1 at the boot loader's entry through PSCI, prints
// "TK: cpu1 on <PSCI result, hex>" and waits for good instead of powering
// off: the boot loader's entry code must park that CPU.
//
// Text fields end at a NUL or after 1024 bytes (the 128 bytes of jdb_cmd);
// at most 128 modules are shown. Any processor exception prints
// "TK: exception <vector number> at <hex>" on a line of its own and powers
// off: vector 4 is a data abort, the address ELR_hyp in HYP mode, else the
// exception's lr (the faulting instruction + 8 for a data abort).
//
// Variants (compile-time): TK_NOHYP leaves out the "arm:hyp" feature,
// TK_NOKIP the page's magic, TK_BADOPTS gives the options record version 2.
// Where the page and the record lie and which program headers mark them is
// the linker script's part.

#include <stddef.h>
#include <stdint.h>

#include <zv/boot_info.h>
#include <zv/kernel_options.h>
#include <zv/kip.h>

#include "basic_ostream.h"
#include "uart_pl011.h"

#define NO_CALLS __attribute__((optimize("no-tree-loop-distribute-patterns")))

namespace Opt = Zv_kernel_options;

namespace {

#ifdef TK_NOKIP
constexpr uint32_t Kip_magic = 0;               // nothing for a scan to find
#else
constexpr uint32_t Kip_magic = Zv::Kip::Magic;
#endif

#ifdef TK_NOHYP
#define TK_HYP_FEATURE ""
#else
#define TK_HYP_FEATURE "arm:hyp\0"
#endif

#ifdef TK_BADOPTS
constexpr uint32_t Options_version = 2;
#else
constexpr uint32_t Options_version = Opt::Version_current;
#endif

enum : unsigned long { Uart_base = 0x09000000, Boot_loader_entry = 0x41000000 };
enum : unsigned { Text_max = 1024, Mods_max = 128, Cpuinfo_words = 20 };

constexpr unsigned Page_size = Zv::Kip::Page_size;
constexpr unsigned Strings_offset = Zv::Kip::Strings_offset;

struct Kip_page
{
  zv_kernel_info_t hdr;
  uint8_t fill[Strings_offset - sizeof(zv_kernel_info_t)];
  char strings[Page_size - Strings_offset];
};
static_assert(sizeof(Kip_page) == Page_size);

// Version string, then the feature strings, ended by an empty string (the
// zeros behind them). The placeholder's dots are the room for the boot
// loader's "-utest_opts=" text.
constexpr char Kip_strings[] =
  "Zv/Zelkor test kernel\0"
  "abiver:3\0"
  TK_HYP_FEATURE
  "utest_opts=................................";

constexpr Kip_page kip_template()
{
  Kip_page p{};
  p.hdr.magic = Kip_magic;
  p.hdr.version = Zv::Kip::Version;
  p.hdr.offset_version_strings = Strings_offset / 16;
  p.hdr.mem_info = Zv::Kip::Mem_descs_offset << 16 | Zv::Kip::Mem_descs_count;
  for (unsigned i = 0; i < sizeof(Kip_strings); ++i)
    p.strings[i] = Kip_strings[i];
  return p;
}

constexpr Opt::Options options_template()
{
  Opt::Options o{};
  o.magic = Opt::Magic;
  o.version = Options_version;
  return o;
}

}

extern "C" {

__attribute__((section(".kip"), aligned(Page_size), used))
constinit Kip_page tk_kip = kip_template();

// Alignment 1: the linker script may put the record at any byte.
__attribute__((section(".kopt"), aligned(1), used))
constinit Opt::Options tk_options = options_template();

[[noreturn]] void tk_power_off();
// PSCI CPU_ON: the CPU of the MPIDR starts at entry; the PSCI result.
uint32_t tk_cpu_on(uint32_t mpidr, uint32_t entry);

// The C library's version may read whole words, which faults with the MMU
// off.
NO_CALLS size_t strlen(char const *s)
{
  size_t n = 0;
  while (s[n])
    ++n;
  return n;
}


// Reached only through vtables (pure virtual slots, deleting destructors).
void __cxa_pure_virtual() { tk_power_off(); }

}

void operator delete(void *) noexcept { tk_power_off(); }
void operator delete(void *, unsigned) noexcept { tk_power_off(); }

namespace {

NO_CALLS bool same_text(char const *a, char const *b)
{
  while (*a && *a == *b)
    ++a, ++b;
  return *a == *b;
}

// The console: the boot loader's (or the firmware's) UART settings stay.
class Uart_backend : public Zv::IOBackend
{
public:
  void write(char const *text, int len) override
  {
    if (!uart)
      return;
    int start = 0;
    for (int i = 0; i < len; ++i)
      if (text[i] == '\n')
        {
          uart->write(text + start, i - start);
          uart->write("\r\n", 2);
          start = i + 1;
        }
    uart->write(text + start, len - start);
  }

  Zv::Uart const *uart = nullptr;
};

struct Hex { unsigned long long v; };
struct Dec { unsigned long long v; };
struct Text { char const *s; unsigned max; };

Zv::BasicOStream &operator << (Zv::BasicOStream &o, Hex h)
{ return o << "0x" << Zv::hex << h.v << Zv::dec; }

Zv::BasicOStream &operator << (Zv::BasicOStream &o, Dec d)
{ return o << Zv::dec << d.v; }

Zv::BasicOStream &operator << (Zv::BasicOStream &o, Text t)
{
  unsigned run = 0;     // printable bytes not yet written
  unsigned i = 0;
  for (; i < t.max && t.s[i]; ++i)
    {
      unsigned char c = t.s[i];
      if (c >= 0x20 && c <= 0x7e && c != '\\')
        {
          ++run;
          continue;
        }
      if (run)
        o.iob->write(t.s + i - run, run);
      run = 0;
      o << "\\x" << Zv::formatted(c, 16, 2, '0');
    }
  if (run)
    o.iob->write(t.s + i - run, run);
  return o;
}

// Hides where a pointer comes from, so that reads through it are not
// folded into the template's values: the boot loader changed them.
template <typename T>
T *filled(T *p)
{
  asm("" : "+r"(p));
  return p;
}

template <typename T>
T const *phys(uint64_t addr)
{ return reinterpret_cast<T const *>(static_cast<uintptr_t>(addr)); }

unsigned long addr(void const *p)
{ return reinterpret_cast<unsigned long>(p); }

uint32_t cpsr()
{
  uint32_t v;
  asm volatile("mrs %0, cpsr" : "=r"(v));
  return v;
}

template <unsigned Crm, unsigned Op2>
uint32_t id_reg()
{
  uint32_t v;
  asm volatile("mrc p15, 0, %0, c0, c%c1, %c2" : "=r"(v) : "i"(Crm), "i"(Op2));
  return v;
}

Zv::BasicOStream &out = Zv::cout;

void words(char const *name, uint32_t const *w, unsigned n)
{
  out << "TK: " << name;
  for (unsigned i = 0; i < n; ++i)
    out << " " << Hex{w[i]};
  out << "\n";
}

void code(char const *name, uint32_t ip)
{
  if (!ip)
    return;
  uint32_t const *w = phys<uint32_t>(ip & ~3U);
  out << "TK: code " << name << " " << Hex{w[0]} << " " << Hex{w[1]} << "\n";
}

void cmdline(uint64_t p)
{
  if (p)
    out << " cmdline " << Text{phys<char>(p), Text_max};
}

NO_CALLS void draw_pattern(zvutil_mb_vbe_mode_t const *mode)
{
  unsigned long const base = mode->phys_base;
  unsigned const w = mode->x_resolution, h = mode->y_resolution;
  unsigned const stride = mode->bytes_per_scanline;
  for (unsigned y = 0; y < h; ++y)
    {
      auto *row = reinterpret_cast<uint32_t volatile *>(base + y * stride);
      for (unsigned x = 0; x < w; ++x)
        row[x] = (x & 0xff) << 16 | (y & 0xff) << 8 | (x >> 8 & 0xf) << 4 | (y >> 8 & 0xf);
    }
}

void frame_buffer(zvutil_zvmod_info const *mbi)
{
  if (!(mbi->flags & zvutil_zvmod_info::Flag_vbe) || !mbi->vbe_ctrl_info || !mbi->vbe_mode_info)
    return;
  auto const *ctrl = phys<zvutil_mb_vbe_ctrl_t>(mbi->vbe_ctrl_info);
  auto const *mode = phys<zvutil_mb_vbe_mode_t>(mbi->vbe_mode_info);
  out << "TK: vbe ctrl " << Hex{mbi->vbe_ctrl_info} << " mode " << Hex{mbi->vbe_mode_info}
      << " total_memory " << Dec{ctrl->total_memory}
      << " bytes_per_scanline " << Dec{mode->bytes_per_scanline}
      << " x_resolution " << Dec{mode->x_resolution} << " y_resolution " << Dec{mode->y_resolution}
      << " bits_per_pixel " << Dec{mode->bits_per_pixel}
      << " red_mask_size " << Dec{mode->red_mask_size}
      << " red_field_position " << Dec{mode->red_field_position}
      << " green_mask_size " << Dec{mode->green_mask_size}
      << " green_field_position " << Dec{mode->green_field_position}
      << " blue_mask_size " << Dec{mode->blue_mask_size}
      << " blue_field_position " << Dec{mode->blue_field_position}
      << " phys_base " << Hex{mode->phys_base} << " reserved1 " << Hex{mode->reserved1} << "\n";
  draw_pattern(mode);
}

void boot_info(uint32_t user_ptr)
{
  if (!user_ptr)
    return;
  auto const *mbi = phys<zvutil_zvmod_info>(user_ptr);
  out << "TK: bootinfo flags " << Hex{mbi->flags} << " mods_addr " << Hex{mbi->mods_addr}
      << " mods " << Dec{mbi->mods_count};
  cmdline(mbi->cmdline);
  out << "\n";

  auto const *mods = phys<zvutil_zvmod_mod>(mbi->mods_addr);
  for (unsigned i = 0; i < mbi->mods_count && i < Mods_max; ++i)
    {
      out << "TK: mod " << Dec{i} << " flags " << Hex{mods[i].flags}
          << " start " << Hex{mods[i].mod_start} << " end " << Hex{mods[i].mod_end};
      cmdline(mods[i].cmdline);
      out << "\n";
    }
  frame_buffer(mbi);
}

void kip_report(zv_kernel_info_t *kip)
{
  out << "TK: kip addr " << Hex{addr(kip)} << " magic " << Hex{kip->magic}
      << " version " << Hex{kip->version} << "\n";

  Zv::Kip::Mem_desc const *md = kip->mem_descs();
  for (unsigned i = 0; i < kip->num_mem_descs(); ++i)
    if (!md[i].is_free())
      out << "TK: md " << Dec{i} << " " << Hex{md[i].raw_low()} << " "
          << Hex{md[i].raw_high()} << "\n";

  out << "TK: entry tessel0_eip " << Hex{kip->tessel0_eip} << " root_eip " << Hex{kip->root_eip}
      << " user_ptr " << Hex{kip->user_ptr} << "\n";
  code("tessel0", kip->tessel0_eip);
  code("root", kip->root_eip);

  zv_kip_platform_info_t const &pi = kip->platform_info;
  out << "TK: platform is_mp " << Hex{pi.is_mp} << " name "
      << Text{pi.name, sizeof(pi.name)} << "\n";
  words("cpuinfo", pi.cpuinfo, Cpuinfo_words);

  uint32_t const cpuid[Cpuinfo_words] = {
    id_reg<0, 0>(), id_reg<0, 1>(), id_reg<0, 2>(), id_reg<0, 3>(), id_reg<0, 5>(),
    id_reg<0, 6>(), id_reg<1, 0>(), id_reg<1, 1>(), id_reg<1, 2>(), id_reg<1, 3>(),
    id_reg<1, 4>(), id_reg<1, 5>(), id_reg<1, 6>(), id_reg<1, 7>(), id_reg<2, 0>(),
    id_reg<2, 1>(), id_reg<2, 2>(), id_reg<2, 3>(), id_reg<2, 4>(), id_reg<2, 5>(),
  };
  words("cpuid", cpuid, Cpuinfo_words);

  boot_info(kip->user_ptr);
}

void options_report(Opt::Options const *op)
{
  out << "TK: options addr " << Hex{addr(op)} << " magic " << Hex{op->magic}
      << " version " << Dec{op->version} << " flags " << Hex{op->flags}
      << " kmemsize " << Hex{op->kmemsize} << " tbuf_entries " << Hex{op->tbuf_entries}
      << " out_buf " << Hex{op->out_buf} << " core_spin_addr " << Hex{op->core_spin_addr}
      << "\n";
  Opt::Uart const &u = op->uart;
  out << "TK: uart variant " << Dec{u.variant} << " base " << Hex{u.base_address}
      << " access " << Dec{u.access_type} << " shift " << Dec{u.reg_shift}
      << " irq " << Dec{u.irqno} << " baud " << Dec{u.baud}
      << " base_baud " << Dec{u.base_baud} << "\n";
  out << "TK: jdb_cmd " << Text{op->jdb_cmd, sizeof(op->jdb_cmd)} << "\n";
}

void features(zv_kernel_info_t const *kip)
{
  char const *end = reinterpret_cast<char const *>(kip) + Page_size;
  char const *s = kip->version_string();
  s += strlen(s) + 1;
  while (s < end && *s)
    {
      out << "TK: feature " << Text{s, static_cast<unsigned>(end - s)} << "\n";
      s += strlen(s) + 1;
    }
}

}

extern "C" void tk_main()
{
  Zv::Io_register_block_mmio regs(Uart_base);
  Zv::Uart_pl011 uart(0);
  uart.startup(&regs);
  // On this stack for good: the exception path has its own.
  Uart_backend backend;
  backend.uart = &uart;
  out.iob = &backend;

  out << "TK: mode " << Hex{cpsr() & 0x1f} << "\n";
  zv_kernel_info_t *kip = filled(&tk_kip.hdr);
  kip_report(kip);
  options_report(filled(&tk_options));
  features(kip);
  out << "TK: end\n";

  Opt::Options const *op = filled(&tk_options);
  if (same_text(op->jdb_cmd, "cpu1"))
    {
      out << "TK: cpu1 on " << Hex{tk_cpu_on(1, Boot_loader_entry)} << "\n";
      for (;;)
        asm volatile("wfi");
    }
}

extern "C" [[noreturn]] void tk_exception(unsigned vector, uint32_t at)
{
  static bool trapped;
  if (!trapped)
    {
      trapped = true;
      out << "\nTK: exception " << Dec{vector} << " at " << Hex{at} << "\n";
    }
  tk_power_off();
}
