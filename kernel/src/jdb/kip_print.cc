// The debugger's listing of the kernel info page: header, clock and
// uptime, entry points, memory descriptors, features.

#include "jdb.h"
#include "kip.h"

namespace {

inline unsigned long ul(Mword v) { return v; }
inline unsigned long long ull(Unsigned64 v) { return v; }

// The mask keeps any t within the 16 names: 7 gives "(undef)", and 0x1f is looked up as 0xf,
// "Arch".
char const *mem_type_name(unsigned t)
{
  static char const *const names[16] = {
    "Undefined", "Conventional", "Reserved", "Dedicated", "Shared", "(undef)", "(undef)",
    "(undef)", "(undef)", "(undef)", "(undef)", "(undef)", "(undef)", "(undef)", "Bootloader",
    "Arch",
  };
  return names[t & 0xf];
}

}

// The descriptor's end is inclusive and the printed one exclusive: 0x4fffffff appears as 50000000.
// The sum is cut to a machine word, so a region that reaches the highest address shows an end of
// 0.
void Kip::print_mem_desc(Mem_desc const *d)
{
  Jdb::printf("%s [%016lx-%016lx] %s", d->is_virtual() ? "virt" : "phys", ul(d->start()),
              ul(Mword(d->end() + 1)), mem_type_name(d->type()));
}

void Kip::print_mem_descs(Kip *kip)
{
  unsigned const n = kip->num_mem_descs();
  Jdb::printf("Memory (max %u descriptors):\n", n);
  Mem_desc const *d = kip->mem_descs();
  // The printed number is the slot's position plus one, so skipped slots leave gaps: with slots 0,
  // 2 and 3 in use the lines are numbered 1, 3 and 4.
  for (unsigned i = 0; i < n; ++i)
    if (d[i].type() != Mem_desc::Undefined)
      {
        Jdb::printf(" %2d:", int(i + 1));
        print_mem_desc(&d[i]);
        Jdb::printf("\n");
      }
}

void Kip::print_features(Kip const *kip)
{
  Jdb::printf("Kernel features:");
  char const *s = version_string(kip);
  // The features are NUL-terminated strings right behind the version string, and an empty string
  // ends them. The first step skips the version string itself.
  for (s += __builtin_strlen(s) + 1; *s; s += __builtin_strlen(s) + 1)
    Jdb::printf(" %s", s);
  Jdb::printf("\n");
}

void Kip::print(Kip *kip)
{
  Jdb::printf("KIP @ %p\n", static_cast<void *>(kip));
  // The precision limits the output to the four bytes of the magic, which has no terminating NUL
  // of its own.
  Jdb::printf("magic: %.4s  version: 0x%lx\n", reinterpret_cast<char const *>(&kip->magic),
              ul(kip->version));
  // Read once, so that both clock formats and the uptime describe the same moment. For 90061000000
  // the divisions give 1 day, 25 % 24 = 1 hour, 1501 % 60 = 1 minute and 90061 % 60 = 1 second.
  Unsigned64 const c = kip->clock_us();
  Jdb::printf("clock: %016llx (%llu)\n", ull(c), ull(c));
  Jdb::printf("uptime: %llu day(s), %llu hour(s), %llu min(s), %llu sec(s)\n",
              ull(c / 86400000000ULL), ull((c / 3600000000ULL) % 24), ull((c / 60000000) % 60),
              ull((c / 1000000) % 60));
  Jdb::printf("freq_cpu: %lukHz\n", ul(kip->frequency_cpu));
  Jdb::printf("freq_bus: %lukHz\n", ul(kip->frequency_bus));
  Jdb::printf("tessel0_ip: %08lx tessel0_sp: %08lx\n", ul(kip->tessel0_eip), ul(kip->tessel0_esp));
  Jdb::printf("tessel1_ip: %08lx tessel1_sp: %08lx\n", ul(kip->tessel1_eip), ul(kip->tessel1_esp));
  Jdb::printf("root_ip:   %08lx root_sp:   %08lx\n", ul(kip->root_eip), ul(kip->root_esp));
  print_mem_descs(kip);
  Jdb::printf("user_ptr: %p   vhw_offset: %08lx\n",
              reinterpret_cast<void *>(Address(kip->user_ptr)), ul(kip->vhw_offset));
  print_features(kip);
}
