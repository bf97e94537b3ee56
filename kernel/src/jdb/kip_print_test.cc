/*
 * Builds a kernel info page by hand in a zeroed, page-aligned buffer, prints it and looks for the
 * expected magic, uptime, memory and feature lines in the captured output.
 */
#include <cstring>
#include <string>

#include "jdb_env.h"
#include "kip.h"

namespace {

using Kip_print_test = Jdb_env::Test;

bool has(std::string const &s, std::string const &part) { return s.find(part) != std::string::npos; }

TEST_F(Kip_print_test, ClockDescriptorsAndFeatures)
{
  alignas(4096) static unsigned char page[4096];
  std::memset(page, 0, sizeof(page));
  Kip *k = reinterpret_cast<Kip *>(page);
  k->magic = Zv::Kip::Magic;
  k->version = Zv::Kip::Version;
  // Counted in units of 16 bytes: 0x41 places the strings at 0x410, where they are copied below.
  k->offset_version_strings = 0x41;
  // The descriptors' offset sits in the upper 16 bits and their number, 4, in the lower ones.
  k->mem_info = Unsigned32(Zv::Kip::Mem_descs_offset) << 16 | 4;
  // The 21 bytes include the literal's implicit NUL after "jdb\0", which forms the empty string
  // that ends the feature list.
  std::memcpy(page + 0x410, "banner\0abiver:3\0jdb\0", 21);
  // One day, hour, minute and second.
  k->set_clock_us(((24ULL + 1) * 60 + 1) * 60000000 + 1000000);
  k->mem_descs()[0] = Kip::Mem_desc(0x40000000, 0x4fffffff, Kip::Mem_desc::Conventional);
  // Slot 1 is skipped and stays zero, so the listing has to jump from 1 to 3.
  k->mem_descs()[2] = Kip::Mem_desc(0, 0xffffffff, Kip::Mem_desc::Conventional, 0, true);
  k->mem_descs()[3] = Kip::Mem_desc(0x40400000, 0x404053ff, Kip::Mem_desc::Mem_type(7));
  output();
  Kip::print(k);
  std::string const out = output();
  EXPECT_TRUE(has(out, "magic: Zv\xe6K  version: 0x87034444\n")) << out;
  EXPECT_TRUE(has(out, "uptime: 1 day(s), 1 hour(s), 1 min(s), 1 sec(s)\n")) << out;
  // Empty slots are left out; the exclusive end wraps at 4 GB.
  EXPECT_TRUE(has(out, "Memory (max 4 descriptors):\n"
                       "  1:phys [0000000040000000-0000000050000000] Conventional\n"
                       "  3:virt [0000000000000000-0000000000000000] Conventional\n"
                       "  4:phys [0000000040400000-0000000040405400] (undef)\n")) << out;
  EXPECT_TRUE(has(out, "Kernel features: abiver:3 jdb\n")) << out;
}

}
