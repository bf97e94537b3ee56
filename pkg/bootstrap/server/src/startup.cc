// The boot sequence: from the board's console to the jump into the kernel.

#include "startup.h"

#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zv/boot_info.h>
#include <zv/kip.h>

#include "boot_modules.h"
#include "init_kip.h"
#include "kernel_options.h"
#include "load_elf.h"
#include "module_name.h"
#include "options.h"
#include "platform_base.h"
#include "region.h"
#include "stdio_uart.h"
#include "support.h"

extern "C" char _start_of_image[], _bss_end[];

unsigned long boot_args[4];
Zv_kernel_options::Uart kuart;
unsigned kuart_flags;

namespace {

enum : unsigned long long
{
  Ram_base = 0x40000000,
  Default_mod_addr = Ram_base + 0x01100000,
  Ram_address_limit = 0xbd000000,
  Kip_header_size = 344,
  Kernel_min_align = 2 << 20,
};

// Memory above this is never preset.
unsigned long long const mem_end = 0xbd000000;
// 64 bits wide, so that rounding near the top does not wrap to 0.
uint64_t _mod_addr = Default_mod_addr;

// The init calls in startup pass these arrays with their entry counts, so a changed size has to be
// changed there too.
Region regions_store[300];
Region ram_store[32];
Memory memory(&ram, &regions);

// Both ends are inclusive: 0x1000 to 0x1fff fills 0x1000 bytes. The assertion stops a reversed
// range, whose length could wrap to a huge value.
void verbose_memset(unsigned long first, unsigned long last, unsigned byte)
{
  unsigned long begin = first, end = last;
  assert(begin <= end);
  printf("Presetting memory %16lx - %16lx to '0x%x'\n", first, last, byte);
  memset(reinterpret_cast<void *>(first), byte, last - first + 1);
}

// Takes each "-mem=size@address" and goes on searching behind the option's name. An entry that
// does not parse, has size 0 or lacks the '@' is skipped without a message; if none remains, ram
// stays empty and startup asks the board for its memory map.
void add_mem_options(char const *cmdline)
{
  static char const opt[] = "-mem=";
  for (char const *s = cmdline; (s = check_arg_str(s, opt)); s += sizeof(opt) - 1)
    {
      unsigned long long size, address;
      char const *end;
      if (parse_memvalue(s + sizeof(opt) - 1, &size, &end) || size == 0 || *end != '@')
        continue;
      if (parse_memvalue(end + 1, &address, &end))
        continue;
      ram.add(Region::start_size(address, size, ".ram", Region::Ram));
    }
}

// Among the entries of `regions` that end at or behind `from`, the one that
// begins first. Entries entered with overlaps allowed can stand out of
// order, so the list's own order is not enough.
Region const *first_region_from(unsigned long long from)
{
  Region const *first = nullptr;
  // Of entries with the same start the earlier one wins. preset_memory copes with either order: it
  // steps past the one it gets and then meets the longer one.
  for (Region const *r = regions.begin(); r < regions.end(); ++r)
    if (r->end() >= from && (!first || r->begin() < first->begin()))
      first = r;
  return first;
}

// Fills every stretch of RAM below mem_end that no region covers.
void preset_memory(unsigned byte)
{
  for (Region const *m = ram.begin(); m < ram.end(); ++m)
    {
      if (m->begin() > mem_end)
        continue;
      unsigned long long first = m->begin();
      unsigned long long last = m->end() < mem_end ? m->end() : mem_end;
      // Walks the gaps from low to high. With RAM 0x40000000-0x4fffffff and one region
      // 0x40100000-0x401fffff, it fills 0x40000000-0x400fffff, moves first to 0x40200000, finds no
      // further region and fills up to 0x4fffffff. A region that begins at or before first, as
      // overlapping ones do, only moves first on.
      for (;;)
        {
          Region const *r = first_region_from(first);
          if (!r || r->begin() > last)
            {
              verbose_memset(first, last, byte);
              break;
            }
          if (r->begin() > first)
            verbose_memset(first, r->begin() - 1, byte);
          // Leaving here keeps first at or below last in the next round, which verbose_memset
          // asserts.
          if (r->end() >= last)
            break;
          first = r->end() + 1;
        }
    }
}

// The kernel's command line from its boot-information entry: the first of
// kind kernel, which is entry 0 unless another base module's record comes
// before the kernel's.
char const *kernel_entry_cmdline(zvutil_zvmod_info const *mbi)
{
  auto const *e = reinterpret_cast<zvutil_zvmod_mod const *>(static_cast<unsigned long>(mbi->mods_addr));
  for (unsigned i = 0; i < mbi->mods_count; ++i)
    if (e[i].flags == Mod_info_flag_mod_kernel)
      return reinterpret_cast<char const *>(static_cast<unsigned long>(e[i].cmdline));
  return nullptr;
}

// The board loads the whole image into RAM; with too little RAM part of
// it is missing, and reading it would fault with no one to tell.
void check_image_in_ram(unsigned long first, unsigned long last)
{
  if (!ram.contains(Region(first, last)))
    panic("fatal: the boot image [%lx-%lx] lies outside RAM: the board has too little memory",
          first, last);
}

// The kernel info page: through the kernel's program header, else by its
// signature in the kernel's regions.
zv_kernel_info_t *find_kip(Boot_modules::Module const &kernel, unsigned long kernel_offset)
{
  printf("  find kernel info page...\n");
  unsigned long start, size;
  // The header holds the address from the ELF file; kernel_offset moves it to where the kernel was
  // loaded.
  if (find_elf_special_hdr(kernel, Elf_class_kip, &start, &size))
    {
      unsigned long kip = start + kernel_offset;
      printf("  found kernel info page (via ELF) at %lx\n", kip);
      return reinterpret_cast<zv_kernel_info_t *>(kip);
    }

  for (Region const *r = regions.begin(); r < regions.end(); ++r)
    {
      if (r->type() != Region::Kernel)
        continue;
      // Only page starts are compared, so a region from 0x40001234 is searched from 0x40002000.
      // For a region that reaches past 4 GiB the last page tried is 0xffffe000, which keeps p
      // within 32 bits.
      unsigned long long limit = r->end() > 0xffffffffULL ? 0xffffefffULL : r->end();
      for (unsigned long long p = (r->begin() + 0xfff) & ~0xfffULL; p < limit; p += 0x1000)
        if (*reinterpret_cast<uint32_t const *>(static_cast<unsigned long>(p)) == Zv::Kip::Magic)
          {
            printf("  found kernel info page at %lx\n", static_cast<unsigned long>(p));
            return reinterpret_cast<zv_kernel_info_t *>(static_cast<unsigned long>(p));
          }
    }
  panic("could not find kernel info page, maybe your kernel is too old");
}

// Works for any alignment of p, whereas reading through a uint32_t pointer would need a multiple
// of 4.
uint32_t read_word_bytewise(void const *p)
{
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

Zv_kernel_options::Options *find_kernel_options(Boot_modules::Module const &kernel,
                                                unsigned long kernel_offset,
                                                zv_kernel_info_t const *kip)
{
  unsigned long start, size, opts;
  if (find_elf_special_hdr(kernel, Elf_class_kernel_options, &start, &size))
    {
      opts = start + kernel_offset;
      printf("  found kernel options (via ELF) at %lx\n", opts);
    }
  else
    {
      printf("  assuming kernel options directly following the KIP.\n");
      // The first page boundary at or behind the end of the header: a page at 0x40001000 ends its
      // header at 0x40001158, which gives 0x40002000.
      opts = (reinterpret_cast<unsigned long>(kip) + Kip_header_size + 0xfff) & ~0xfffUL;
    }

  auto *o = reinterpret_cast<Zv_kernel_options::Options *>(opts);
  // The magic comes first, because the version field means nothing on a page that is not an
  // options page. The version must then match exactly; a newer one is refused like an older one.
  if (read_word_bytewise(&o->magic) != Zv_kernel_options::Magic)
    panic("Could not find kernel options page");
  uint32_t version = read_word_bytewise(&o->version);
  if (version != Zv_kernel_options::Version_current)
    panic("Cannot boot kernel with incompatible options version: %lu, need %u",
          static_cast<unsigned long>(version), static_cast<unsigned>(Zv_kernel_options::Version_current));
  return o;
}

// "-utest_opts=" of the kernel command line goes over the kernel's
// placeholder feature strings.
void fill_utest_opts(char const *kernel_cmdline, zv_kernel_info_t *kip)
{
  static char const opt[] = "-utest_opts=";
  static char const feature[] = "utest_opts=";
  char const *s = check_arg_str(kernel_cmdline, opt);
  if (!s)
    return;
  s += sizeof(opt) - 1;
  size_t len = strcspn(s, " \t\n\r\f\v");

  for (char const *f = kip_first_feature(kip); f; f = kip_next_feature(f))
    {
      if (strncmp(f, feature, sizeof(feature) - 1))
        continue;
      // The placeholder's own length is the limit, since the next feature string may follow
      // directly. "utest_opts=" is 11 characters, so a 19-character feature has room for 8, and a
      // 10-character argument loses its last 2. A shorter argument leaves the rest of the
      // placeholder standing. The terminating zero is never touched, so kip_next_feature still
      // finds its way.
      size_t room = strlen(f) - (sizeof(feature) - 1);
      size_t n = len;
      if (n > room)
        {
          printf("Warning: %s argument too long for feature placeholder. Truncated to fit.\n", opt);
          n = room;
        }
      memcpy(const_cast<char *>(f) + sizeof(feature) - 1, s, n);
    }
}

}

// The order matters: RAM and region lists come first, then the regions of the programs to load,
// then the boot information, the loading, and last the pages the kernel reads. A null command line
// is treated as an empty one.
void startup(char const *cmdline)
{
  if (!cmdline || !*cmdline)
    cmdline = "";

  // Comes before the first output, so that nothing is printed. The flag reaches the kernel's
  // options near the end of this function.
  if (check_arg_str(cmdline, "-noserial"))
    {
      set_stdio_uart(nullptr);
      kuart_flags |= Zv_kernel_options::F_noserial;
    }

  Platform_base *const plat = Platform_base::platform;
  if (!plat)
    {
      printf("No platform found, hangup.");
      for (;;)
        ;
    }

  if (check_arg_str(cmdline, "-wait"))
    {
      puts("\nZv Bootstrapper is waiting for key input to continue...");
      if (getchar() == -1)
        puts("   ...no key input available.");
      else
        puts("    ...going on.");
    }

  puts("\nZv Bootstrapper");
  printf("  Build: #%d %s, gcc %s\n", BUILD_NUMBER, BUILD_DATE, __VERSION__);

  Internal_module_list internal_mods;
  plat->init_dt(internal_mods);

  regions.init(regions_store, 300, "regions");
  unsigned long long max_ram = ~0ULL;
  // The value counts MiB: 512 becomes 0x20000000 bytes. Without the option the limit is the
  // largest 64-bit number.
  if (char const *s = check_arg_str(cmdline, "-maxmem="))
    max_ram = strtoull(s + 8, nullptr, 10) << 20;
  ram.init(ram_store, 32, "RAM", max_ram, Ram_address_limit);
  mem_manager = &memory;

  add_mem_options(cmdline);
  // One usable "-mem=" entry is enough to replace the board's map entirely; the two are not
  // merged.
  bool const board_ram = ram.size() == 0;
  if (board_ram)
    plat->setup_memory_map();
  dump_ram_map(true);
  // "-mem=" describes RAM as the operator wants it used, not where it is.
  if (board_ram)
    check_image_in_ram(reinterpret_cast<unsigned long>(_start_of_image), boot_image_end() - 1);

  plat->exit_boot_services();

  // Keeps the running boot loader out of preset_memory's reach. _bss_end is the first address
  // behind the image, and regions end at their last byte, hence the - 1.
  regions.add(Region(plat->to_phys(reinterpret_cast<unsigned long>(_start_of_image)),
                     plat->to_phys(reinterpret_cast<unsigned long>(_bss_end)) - 1,
                     ".bootstrap", Region::Boot));

  Boot_modules *const mods = plat->modules();
  mods->reserve();

  if (char const *s = check_arg_str(cmdline, "-modaddr"))
    {
      // A blank and a number must follow; the line may end right here.
      char const *v = s + 8;
      char *end = nullptr;
      // end stays null when no blank follows the option, and equals v + 1 when strtoul finds no
      // digits, so the check below catches both. Base 0 accepts decimal, 0x and octal numbers.
      unsigned long n = *v == ' ' ? strtoul(v + 1, &end, 0) : 0;
      if (!end || end == v + 1)
        panic("Bogus '-modaddr' parameter: no number behind it\n");
      // The number is an offset from the start of RAM: 0x2000000 means address 0x42000000. The
      // largest one allowed gives 0xfffffffe, still below 4 GiB. A number too big for strtoul
      // comes back as the maximum and is refused here too.
      if (n > 0xbffffffe)
        panic("Bogus '-modaddr 0x%lx' parameter\n", n);
      _mod_addr = n + Ram_base;
    }
  _mod_addr = (_mod_addr + 0xfff) & ~0xfffULL;

  bool presetmem = false;
  unsigned preset_byte = 0;
  if (char const *s = check_arg_str(cmdline, "-presetmem="))
    {
      presetmem = true;
      // Only the low byte counts: 0x1a5 presets 0xa5.
      preset_byte = strtoul(s + 11, nullptr, 0) & 0xff;
    }

  int const kernel_idx = mods->base_mod_idx(Mod_info_flag_mod_kernel);
  int const tessel0_idx = mods->base_mod_idx(Mod_info_flag_mod_tessel0);
  int const root_idx = mods->base_mod_idx(Mod_info_flag_mod_roottask);
  if (kernel_idx < 0)
    panic("No kernel module available");

  unsigned long kernel_offset = 0, tessel0_offset = 0, root_offset = 0;
  // Each call stores the offset that load_elf_module gets later for the same module, so both must
  // use the same variable. All load targets are entered before construct_mbi is given the address
  // for the modules.
  add_elf_regions(mods->module(kernel_idx), Region::Kernel, &kernel_offset, Kernel_min_align);
  if (tessel0_idx < 0)
    printf("  WARNING: No tessel0 module specified -- setup might not boot!\n");
  else
    add_elf_regions(mods->module(tessel0_idx), Region::Tessel0, &tessel0_offset, 0);
  if (root_idx < 0)
    printf("  WARNING: No roottask module specified -- setup might not boot!\n");
  else
    add_elf_regions(mods->module(root_idx), Region::Root, &root_offset, 0);

  zvutil_zvmod_info *const mbi = mods->construct_mbi(_mod_addr, internal_mods);
  assert(mbi->mods_count <= 128);
  char const *const kernel_cmdline = kernel_entry_cmdline(mbi);

  regions.optimize();

  boot_info_t boot_info = {};
  Boot_modules::Module const kernel = mods->module(kernel_idx);
  boot_info.kernel_start = load_elf_module(kernel, "[KERNEL]", kernel_offset);

  // Has to follow the loading of the kernel, because the search by signature reads the loaded
  // image.
  zv_kernel_info_t *const kip = find_kip(kernel, kernel_offset);
  plat->setup_kernel_config(kip);

  if (tessel0_idx >= 0)
    boot_info.tessel0_start = load_elf_module(mods->module(tessel0_idx), "[TESSEL0]", tessel0_offset);
  if (root_idx >= 0)
    boot_info.roottask_start = load_elf_module(mods->module(root_idx), "[ROOTTASK]", root_offset);

  plat->late_setup(kip);

  regions.optimize();
  regions.dump();

  Zv_kernel_options::Options *const options = find_kernel_options(kernel, kernel_offset, kip);

  // Waits until everything has been loaded and entered in regions: whatever RAM is not listed
  // there by now gets overwritten.
  if (presetmem)
    preset_memory(preset_byte);

  kcmdline_parse(kernel_cmdline, options);
  memcpy(&options->uart, &kuart, sizeof(kuart));
  // Added to the flags rather than assigned, so that those already in the options survive.
  options->flags |= kuart_flags;

  fill_utest_opts(kernel_cmdline, kip);

  init_kip(kip, &boot_info, mbi, ram, regions);

  printf("  Starting kernel ");
  print_module_name(kernel_cmdline, "[KERNEL]");
  printf(" at %08lx\n", boot_info.kernel_start);

  // Comes after the general settings, so the platform sees the filled options and has the last
  // word on them.
  plat->setup_kernel_options(options);
  plat->boot_kernel(boot_info.kernel_start);
  // boot_kernel must not return; startup is declared noreturn and has nothing to go back to.
  __builtin_unreachable();
}
