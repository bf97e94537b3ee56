/*
 * Checks the stream by undoing it: captured text is split into lines, decoded by uudecode() and
 * unpacked by the host's zlib, then compared with what was written. file_of() also checks the
 * framing and line lengths on the way. Further tests force a deflate error, exhaust the private
 * heap, and drive the whole path through a multiplexing console in exclusive mode. The tests share
 * the global gzip_stream and the string out, which SetUp() resets.
 */
#include "gzip_stream.h"

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gzip_console.h"
#include "kernel_console.h"
#include "kernel_fakes.h"
#include "scripted_console.h"

namespace {

std::string out;

void capture(char const *text, size_t len) { out.append(text, len); }

std::vector<std::string> lines_of(std::string const &text)
{
  std::vector<std::string> lines;
  std::string l;
  std::istringstream in(text);
  while (std::getline(in, l))
    {
      if (!l.empty() && l.back() == '\r')
        l.pop_back();
      lines.push_back(l);
    }
  return lines;
}

// What a standard uudecode makes of the lines between begin and end.
std::string uudecode(std::vector<std::string> const &lines, size_t begin, size_t end)
{
  // The mask maps both the space and the grave accent to 0: 96 - 32 = 64, and 64 & 0x3f = 0.
  auto val = [](char c) { return (c - 32) & 0x3f; };
  std::string bytes;
  for (size_t i = begin; i < end; ++i)
    {
      std::string const &l = lines[i];
      if (l.empty())
        continue;
      size_t n = size_t(val(l[0]));
      std::string chunk;
      for (size_t k = 1; k + 3 < l.size() + 3 && chunk.size() < n; k += 4)
        {
          unsigned const c0 = val(l[k]), c1 = val(l[k + 1]), c2 = val(l[k + 2]), c3 = val(l[k + 3]);
          chunk += char(c0 << 2 | c1 >> 4);
          chunk += char((c1 << 4 | c2 >> 2) & 0xff);
          chunk += char((c2 << 6 | c3) & 0xff);
        }
      // Groups decode to multiples of three, so a line of 10 bytes yields 12 and the two padding
      // bytes are cut off.
      chunk.resize(n);
      bytes += chunk;
    }
  return bytes;
}

// The host's zlib reading the gzip file.
bool gunzip(std::string const &gz, std::string *data)
{
  z_stream s{};
  // Adding 16 makes zlib expect a gzip wrapper, so inflate also checks the handmade CRC and length
  // in the trailer.
  if (inflateInit2(&s, 16 + MAX_WBITS) != Z_OK)
    return false;
  s.next_in = reinterpret_cast<Bytef const *>(gz.data());
  s.avail_in = uInt(gz.size());
  char buf[4096];
  int r;
  // The output is appended before r is tested, so the last piece is kept. A truncated file ends
  // the loop too, with an error instead of Z_OK.
  do
    {
      s.next_out = reinterpret_cast<Bytef *>(buf);
      s.avail_out = sizeof(buf);
      r = inflate(&s, Z_NO_FLUSH);
      data->append(buf, sizeof(buf) - s.avail_out);
    }
  while (r == Z_OK);
  inflateEnd(&s);
  // Input left over would mean stray bytes behind the trailer.
  return r == Z_STREAM_END && s.avail_in == 0;
}

struct Gzip_stream_test : testing::Test
{
  std::vector<char> heap = std::vector<char>(Gzip_console::Heap_size);

  void SetUp() override
  {
    out.clear();
    // This also clears the allocation slots, so a stream that an earlier test left behind takes
    // none from this one.
    gzip_init(heap.data(), heap.size(), capture);
  }

  // The file the console text holds, checked line by line on the way.
  static std::string file_of(std::string const &text)
  {
    std::vector<std::string> const l = lines_of(text);
    EXPECT_GE(l.size(), 5u);
    if (l.size() < 5)
      return "";
    EXPECT_EQ(l[0], "");
    EXPECT_EQ(l[1], "begin 644 jdb.gz");
    EXPECT_EQ(l[l.size() - 2], "`");
    EXPECT_EQ(l.back(), "end");
    // The bound leaves out the last data line, which may be short. M is the length character of a
    // full line: 45 + 32 = 77.
    for (size_t i = 2; i + 3 < l.size(); ++i)
      EXPECT_EQ(l[i], std::string("M") + l[i].substr(1)) << "a full line of 45 bytes: " << i;
    // One length character and four for each started group of three: 20 bytes need 7 groups, so 29
    // characters.
    for (size_t i = 2; i + 2 < l.size(); ++i)
      EXPECT_EQ(l[i].size(), 1 + 4 * ((size_t(l[i][0] - 32) + 2) / 3)) << i;
    return uudecode(l, 2, l.size() - 2);
  }

  static std::string through_stream(std::vector<std::string> const &writes)
  {
    EXPECT_EQ(gzip_open("jdb.gz"), 0);
    for (std::string const &w : writes)
      EXPECT_EQ(gzip_write(w.data(), w.size()), 0);
    EXPECT_EQ(gzip_close(), 0);
    // This is all text captured so far, so a caller that writes a second file must clear out
    // first.
    return out;
  }
};

TEST_F(Gzip_stream_test, AnEmptyFileIsOneLine)
{
  std::string const text = through_stream({});
  std::vector<std::string> const l = lines_of(text);
  // The five are the blank line, the begin line, one data line, the grave accent and the end line.
  ASSERT_EQ(l.size(), 5u);
  std::string const gz = file_of(text);
  // 10 bytes of header and 8 of trailer, even before any deflate data.
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10));
  EXPECT_EQ(gz.substr(gz.size() - 8), std::string(8, '\0'));    // CRC 0, length 0
  std::string data;
  EXPECT_TRUE(gunzip(gz, &data));
  EXPECT_EQ(data, "");
}

TEST_F(Gzip_stream_test, HostZlibRestoresWhatWasWritten)
{
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string noise(100000, 0);
  for (char &c : noise)
    c = char(rng());
  std::string report;
  for (int i = 0; i < 2000; ++i)
    report += "0 ipc: 000a call ipc->[C:2003] DID=5 L=" + std::to_string(i) + "\r\n";

  struct Case { char const *what; std::vector<std::string> writes; };
  // The cases run on one heap, which has no room for two streams at once, so they also rely on
  // open() rewinding it.
  for (Case const &c : {Case{"one byte", {"x"}},
                        Case{"a report in pieces", {report.substr(0, 7), report.substr(7)}},
                        Case{"what does not compress", {noise}},
                        Case{"many small writes", std::vector<std::string>(500, "abc")}})
    {
      out.clear();
      std::string const gz = file_of(through_stream(c.writes));
      std::string data, want;
      for (std::string const &w : c.writes)
        want += w;
      EXPECT_TRUE(gunzip(gz, &data)) << c.what;
      EXPECT_EQ(data, want) << c.what;
    }
}

TEST_F(Gzip_stream_test, ThreeZeroBytesAreFourGraveAccents)
{
  // The header's bytes 4-6 (the time stamp) are zero.
  through_stream({});
  std::vector<std::string> const l = lines_of(out);
  // Characters 1 to 4 hold the first three header bytes and 5 to 8 the next three; character 0 is
  // the line's length.
  EXPECT_EQ(l[2].substr(5, 4), "````");
}

// A deflate error ends the file where it is, is reported behind its end
// line, and every later call fails.
TEST_F(Gzip_stream_test, AnErrorEndsTheFileAndIsReportedOutsideIt)
{
  ASSERT_EQ(gzip_open("jdb.gz"), 0);
  EXPECT_EQ(gzip_write("before", 6), 0);
  alloc_func const zalloc = gzip_stream.zstream()->zalloc;
  gzip_stream.zstream()->zalloc = nullptr;               // the library refuses the stream
  EXPECT_EQ(gzip_write("during", 6), -1);
  gzip_stream.zstream()->zalloc = zalloc;
  EXPECT_TRUE(gzip_stream.failed());
  // fail() has cleared _deflating, so this write and the close return at once and print nothing;
  // the error line below is still the last one.
  EXPECT_EQ(gzip_write("after", 5), -1);
  EXPECT_EQ(gzip_close(), -1);

  std::vector<std::string> const l = lines_of(out);
  ASSERT_GE(l.size(), 5u);
  EXPECT_EQ(l[1], "begin 644 jdb.gz");
  EXPECT_EQ(l[l.size() - 3], "`");
  EXPECT_EQ(l[l.size() - 2], "end");
  EXPECT_EQ(l.back(), "Error \"stream error\" in deflate()");

  // The next file is whole again.
  out.clear();
  std::string data;
  EXPECT_TRUE(gunzip(file_of(through_stream({"again"})), &data));
  EXPECT_EQ(data, "again");
  EXPECT_FALSE(gzip_stream.failed());
}

TEST_F(Gzip_stream_test, TheHeapPanicsWhenItRunsOut)
{
  Gzip_stream s;
  std::vector<char> small(64);
  s.init(small.data(), small.size(), capture);
  // 65 is 0x41 and 64 is 0x40. The check comes before any change, so the heap is still whole for
  // the next step.
  EXPECT_EQ(stop_message([&] { s.alloc(65, 1); }),
            "gzip: no memory available (need 00000041 bytes, have 00000040 bytes\n");
  // One byte each uses up the 16 slots but leaves 48 bytes, so the next request fails for lack of
  // a slot, not of memory.
  for (int i = 0; i < 16; ++i)
    s.alloc(1, 1);
  EXPECT_EQ(stop_message([&] { s.alloc(1, 1); }), "gzip: no malloc ptr available\n");
  // The pointer belongs to another heap and is in no slot. Its address varies, so the comparison
  // stops after 0x.
  EXPECT_EQ(stop_message([&] { s.free(heap.data()); }).substr(0, 19), "gzip: malloc ptr 0x");
}

// The console's file is what went through it while only it was enabled,
// on the kernel console's UART; enabling it twice opens one file.
TEST_F(Gzip_stream_test, TheConsoleWritesOneFileOnTheUart)
{
  // The kernel console's first UART, found when the console is enabled.
  static Scripted_console uart(Console::Uart | Console::In | Console::Out);
  static bool registered = [] {
    kernel_terminal();
    return Kernel_console::console()->register_console(&uart, 0);
  }();
  ASSERT_TRUE(registered);
  Gzip_console *g = Gzip_console::instance();
  // Replaces the capture() output that SetUp() installed, so the file now goes to the UART.
  Gzip_console::setup(heap.data());
  Scripted_console other;
  Mux_console m;
  ASSERT_TRUE(m.register_console(&other));
  ASSERT_TRUE(m.register_console(g, 0));
  EXPECT_EQ(m.find_console(Console::Gzip), g);
  EXPECT_EQ(g->get_attributes(), 0x41u);
  // file_of() wants the file to start at the first line, so earlier echo has to go.
  uart.echo.clear();

  m.start_exclusive(Console::Gzip);
  m.start_exclusive(Console::Gzip);
  m.write("a report\r\n", 10);
  m.end_exclusive(Console::Gzip);
  m.end_exclusive(Console::Gzip);
  m.write("after", 5);

  std::string data;
  EXPECT_TRUE(gunzip(file_of(uart.echo), &data));
  EXPECT_EQ(data, "a report\r\n");
  // The report is missing here because exclusive mode silenced this console, and the file above
  // lacks "after" because the mode had ended.
  EXPECT_EQ(other.echo, "after");
}

}
