/*
 * Feeds command lines to kcmdline_parse and compares the entire record, guard bytes included, with
 * one built by hand. A stray write, a lost flag or a value at the wrong offset therefore shows up
 * in the same comparison. The remaining tests cover the length limit of the debugger command and
 * the warning for options the kernel no longer takes.
 */
#include "kernel_options.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// The record as the kernel's template has it, one byte off alignment and
// with guard bytes around it; checked byte by byte at the layout's offsets.
struct Record
{
  // The last value sits at 184 and takes 4 bytes, which gives 188. At = 1 makes the record
  // misaligned on purpose.
  enum { Size = 188, At = 1 };
  unsigned char buf[At + Size + 1];

  explicit Record(uint32_t flags = 0)
  {
    std::memset(buf, 0xa5, sizeof(buf));
    std::memset(buf + At, 0, Size);
    put(0, 0x5a764b43);
    put(4, 3);
    put(8, flags);
  }
  Zv_kernel_options::Options *options()
  { return reinterpret_cast<Zv_kernel_options::Options *>(buf + At); }
  // Stores the value little-endian byte by byte, since the position may be misaligned for a 32-bit
  // write.
  void put(unsigned off, uint32_t v)
  {
    for (unsigned i = 0; i < 4; ++i)
      buf[At + off + i] = static_cast<unsigned char>(v >> (8 * i));
  }
  char const *jdb_cmd() const { return reinterpret_cast<char const *>(buf + At + 52); }
};

TEST(KcmdlineParse, FlagsAndValuesLandAtTheirOffsets)
{
  uint32_t const board = 0x700000;               // set before, must survive
  // Numbers follow strtol with base 0: "0x1000" is hexadecimal, "010" is 8, and "-1" becomes
  // 0xffffffff. An empty value such as "-kmemsize=" still sets its flag and stores 0. In the
  // repeated tbuf_entries case the search ends at the first occurrence, which has no delimiter, so
  // the later "=5" is not seen.
  struct
  {
    char const *line;
    uint32_t flags, kmemsize, tbuf_entries, out_buf;
    char const *jdb_cmd;
  } const cases[] = {
    {"zelkor -serial_esc", 0x2, 0, 0, 0, ""},
    {"-wait zelkor", 0, 0, 0, 0, ""},                          // first word: no option
    {"zelkor -waitfoo", 0x1, 0, 0, 0, ""},                     // flags need no delimiter
    {"zelkor -wait -serial_esc -noserial -noscreen -esc -nojdb -nohlt -apic -loadcnt"
     " -watchdog -irq0 -nosfn -jdb_never_stop", 0x1a7bf, 0, 0, 0, ""},
    {"zelkor -tbuf_entries=4096", 0x40000, 0, 4096, 0, ""},
    {"zelkor -tbuf_entries4096", 0, 0, 0, 0, ""},
    {"zelkor -tbuf_entries4096 -tbuf_entries=5", 0, 0, 0, 0, ""},   // first one counts
    {"zelkor -kmemsize 0x1000 -out_buf=010", 0xa0000, 0x1000, 0, 8, ""},
    {"zelkor -kmemsize= -out_buf=-1", 0xa0000, 0, 0, 0xffffffff, ""},
    {"zelkor -jdb_cmd=bt cont -nojdb", 0x800020, 0, 0, 0, "bt"},
    {"zelkor -jdb_cmd", 0, 0, 0, 0, ""},
    {nullptr, 0, 0, 0, 0, ""},
  };
  for (auto const &c : cases)
    {
      Record r(board);
      kcmdline_parse(c.line, r.options());

      Record expect(board | c.flags);
      expect.put(12, c.kmemsize);
      expect.put(180, c.tbuf_entries);
      expect.put(184, c.out_buf);
      // No NUL is copied, as the record is already zero there.
      std::memcpy(expect.buf + Record::At + 52, c.jdb_cmd, std::strlen(c.jdb_cmd));
      EXPECT_EQ(std::memcmp(r.buf, expect.buf, sizeof(r.buf)), 0) << c.line;
    }
}

TEST(KcmdlineParse, JdbCommandIsCutTo127Characters)
{
  Record r;
  std::string line = "zelkor -jdb_cmd " + std::string(200, 'x') + " -wait";
  kcmdline_parse(line.c_str(), r.options());
  EXPECT_EQ(std::string(r.jdb_cmd()), std::string(127, 'x'));
  // The command's 128 bytes start at 52 and end at 179: 127 characters and the NUL.
  EXPECT_EQ(r.buf[Record::At + 180], 0);         // the field behind is untouched
}

TEST(KcmdlineParse, ComPortOptionsWarnOnce)
{
  std::string const warning =
    "WARNING: Command line options -comport, -comspeed and -comirq\n"
    "         have been moved to bootstrap and are shared between\n"
    "         Zelkor and bootstrap now. Please remove them from\n"
    "         your Zelkor command line, they do not have an effect\n"
    "         there.\n";
  // The three names are searched without a leading blank, so "zelkor-comirq" matches, and they
  // share one condition, so three options still print one warning.
  struct { char const *line; bool warns; } const cases[] = {
    {"zelkor -comspeed=115200", true},
    {"zelkor -comport 1 -comspeed 9600 -comirq 4", true},
    {"zelkor-comirq", true},                       // anywhere
    {"zelkor comport=1", false},
  };
  for (auto const &c : cases)
    {
      Record r;
      testing::internal::CaptureStdout();
      kcmdline_parse(c.line, r.options());
      EXPECT_EQ(testing::internal::GetCapturedStdout(), c.warns ? warning : "") << c.line;
      // These options must leave the record as it was.
      EXPECT_EQ(std::memcmp(r.buf, Record().buf, sizeof(r.buf)), 0) << c.line;
    }
}

}
