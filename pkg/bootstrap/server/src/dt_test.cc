/*
 * Checks the device tree reader against real trees: fixture tests write source text and have dtc
 * compile it, and the last one takes the tree that QEMU generates. load passes the text through
 * run and set_blob, which keeps the bytes in blob and calls dt.init on them; nodes point into blob
 * and are good only until the next load. Both tools must be installed, since run throws when a
 * command fails. Warnings are compared as exact text through output_of, memory maps through the
 * global lists ram and regions, set up anew in SetUp.
 */
#include "dt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "region.h"
#include "support_fake.h"

namespace {

// Runs a shell command and answers its standard output; throws when it fails.
std::string run(std::string const &cmd)
{
  FILE *p = popen(cmd.c_str(), "r");
  if (!p)
    throw std::runtime_error("cannot run: " + cmd);
  std::string out;
  char buf[4096];
  // Appends by count, because the compiled tree contains zero bytes; the loop ends at end of file
  // or on an error.
  for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;)
    out.append(buf, n);
  // pclose waits for the command and answers its exit status, so this also catches a command that
  // the shell could not find.
  if (pclose(p) != 0)
    throw std::runtime_error("failed: " + cmd);
  return out;
}

struct Temp_file
{
  std::string path = "/tmp/dt_test.XXXXXX";
  // mkstemp replaces the X's in path and creates the file. Only the name is needed, so the
  // descriptor is closed at once.
  Temp_file() { close(mkstemp(path.data())); }
  ~Temp_file() { unlink(path.c_str()); }
};

// Device trees from source text, compiled by dtc; regions and RAM lists
// set up as the boot loader has them.
struct DtTree : ::testing::Test
{
  std::vector<uint64_t> blob;   // libfdt wants the tree 8-byte aligned
  Dt dt;
  Region ram_store[8], reg_store[16];

  void SetUp() override
  {
    // The lists are global, so each test starts them empty on its own storage.
    ram.init(ram_store, 8, "RAM");
    regions.init(reg_store, 16, "regions");
  }

  void set_blob(std::string const &bytes)
  {
    // Rounds up to whole 8-byte words: 13 bytes take 2 words, and the rest is zero.
    blob.assign((bytes.size() + 7) / 8, 0);
    std::memcpy(blob.data(), bytes.data(), bytes.size());
    // Dt keeps this address and does not copy the tree, so init has to follow each change of blob.
    dt.init(addr());
  }

  void load(std::string const &dts)
  {
    Temp_file src;
    FILE *f = std::fopen(src.path.c_str(), "w");
    // The version tag is added here, so the tests give only the nodes.
    std::fprintf(f, "/dts-v1/;\n%s", dts.c_str());
    std::fclose(f);
    set_blob(run("dtc -q -I dts -O dtb " + src.path));
    ASSERT_TRUE(dt.have_fdt());
  }

  unsigned long addr() const { return reinterpret_cast<unsigned long>(blob.data()); }

  Dt::Node node(char const *path) const
  {
    Dt::Node n = dt.node_by_path(path);
    EXPECT_TRUE(n.is_valid()) << path;
    return n;
  }

  using Entry = std::tuple<uint64_t, uint64_t, std::string, Region::Type>;
  static std::vector<Entry> entries(Region_list const &l)
  {
    // Names are copied into strings, so the comparison is by text and not by pointer.
    std::vector<Entry> v;
    for (Region const *r = l.begin(); r < l.end(); ++r)
      v.emplace_back(r->begin(), r->size(), r->name(), r->type());
    return v;
  }
};

// Cells as they lie in a tree: big-endian.
std::vector<fdt32_t> cells(std::initializer_list<uint32_t> values)
{
  std::vector<fdt32_t> v;
  for (uint32_t x : values)
    v.push_back(cpu_to_fdt32(x));
  return v;
}

TEST_F(DtTree, InitChecksTheHeader)
{
  EXPECT_EQ(output_of([&] { dt.init(0); }), "");
  EXPECT_FALSE(dt.have_fdt());
  EXPECT_EQ(dt.size(), 0u);

  load("/ { };");
  EXPECT_EQ(dt.fdt(), blob.data());
  EXPECT_EQ(dt.size(), fdt_totalsize(blob.data()));
  EXPECT_NO_THROW(dt.check_for_dt());

  struct { void (*damage)(void *); char const *warning; } const cases[] = {
    {[](void *t) { fdt_set_magic(t, 0xdeadbeef); },
     "DT: FDT sanity check failed: FDT_ERR_BADMAGIC (-9)\n"},
    {[](void *t) { fdt_set_version(t, 1); },
     "DT: FDT sanity check failed: FDT_ERR_BADVERSION (-10)\n"},
  };
  std::vector<uint64_t> good = blob;
  for (auto const &c : cases)
    {
      // The damage is done in place, so the good bytes are put back first. In the first round init
      // must also forget the tree that load had given it.
      blob = good;
      c.damage(blob.data());
      EXPECT_EQ(output_of([&] { dt.init(addr()); }), c.warning);
      EXPECT_FALSE(dt.have_fdt());
    }
}

TEST_F(DtTree, WithoutATreeTheMemoryMapStops)
{
  try
    {
      dt.check_for_dt();
      ADD_FAILURE() << "did not stop";
    }
  catch (Boot_stop const &e)
    {
      EXPECT_STREQ(e.what(), "This platform needs a device tree, please provide one.");
    }
  // Everything else just finds nothing, quietly.
  std::string out = output_of([&] {
    EXPECT_FALSE(dt.node_by_path("/").is_valid());
    EXPECT_FALSE(dt.node_by_phandle(1).is_valid());
    Dt::Node n = dt.node_by_compatible("x");
    EXPECT_FALSE(n.is_valid());
    uint64_t a, s;
    EXPECT_FALSE(n.get_reg_val(0, &a, &s));
    EXPECT_EQ(n.get_prop_str("status"), nullptr);
    EXPECT_EQ(dt.cpu_release_addr(), ~0ULL);
    dt.for_each_compatible("x", [](Dt::Node) { ADD_FAILURE(); return Dt::Continue; });
    dt.setup_memory();
    dt.dump();
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(ram.size() + regions.size(), 0u);
}

TEST(DtReadValue, BigEndianCellsIntoSixtyFourBits)
{
  // Each further cell moves the earlier ones up by 32 bits: 0x1 and 0x80000000 give 0x180000000.
  // With three cells 0xaa is pushed out at the top, which is warned about, but a value is still
  // returned.
  struct { std::vector<fdt32_t> in; uint64_t value; char const *warning; } const cases[] = {
    {cells({}), 0, ""},
    {cells({0x12345678}), 0x12345678, ""},
    {cells({0x1, 0x80000000}), 0x180000000, ""},
    {cells({0xaa, 0x1, 0x2}), 0x100000002,
     "DT: Cell size 12 larger than provided storage type 8!\n"},
  };
  for (auto const &c : cases)
    {
      uint64_t v = 0;
      EXPECT_EQ(output_of([&] { v = Dt::read_value(c.in.data(), c.in.size()); }), c.warning);
      EXPECT_EQ(v, c.value) << c.in.size();
    }
}

TEST(DtArrayProp, ColumnsOfDifferentWidths)
{
  // Two whole elements of (2, 1, 2) cells and a stray cell.
  std::vector<fdt32_t> p = cells({0, 0x10, 0x20, 0x1, 0x0, 0x2, 0x3, 0x30, 0x4, 0x5, 0x6});
  // An element takes 2 + 1 + 2 = 5 cells, so 11 cells hold two and the last is ignored. Element 1
  // starts at cell 5, which makes its first column 0x2 and 0x3, read as 0x200000003.
  Dt::Array_prop<3> a(p.data(), p.size(), 2, 1, 2);
  ASSERT_TRUE(a.is_valid());
  ASSERT_EQ(a.elements(), 2u);
  EXPECT_EQ(a.get(0, 0), 0x10u);
  EXPECT_EQ(a.get(0, 1), 0x20u);
  EXPECT_EQ(a.get(0, 2), 0x100000000u);
  EXPECT_EQ(a.get(1, 0), 0x200000003u);
  EXPECT_EQ(a.get(1, 1), 0x30u);
  EXPECT_EQ(a.get(1, 2), 0x400000005u);
  EXPECT_FALSE(Dt::Array_prop<2>().is_valid());
  EXPECT_EQ(Dt::Array_prop<2>().elements(), 0u);
}

TEST(DtArrayPropDeathTest, OutOfRangeAsserts)
{
  std::vector<fdt32_t> p = cells({1, 2, 3, 4});
  // Four cells make two elements of two columns, so 2 is the first bad index for both. The checks
  // are asserts, and the test needs a build without NDEBUG.
  Dt::Reg_array_prop a(p.data(), p.size(), 1, 1);
  EXPECT_DEATH(a.get(0, 2), "cell < N");
  EXPECT_DEATH(a.get(2, 0), "element < elements\\(\\)");
}

TEST_F(DtTree, NodesAndProperties)
{
  load(R"(/ {
    compatible = "test,board";
    first: uart@1000 { compatible = "acme,uart", "ns16550"; phandle = <7>; };
    uart@2000 { compatible = "ns16550"; clock = <0 24000000>; };
    odd { label = [61 62 63]; empty; };
  };)");

  EXPECT_STREQ(node("/").get_name(), "/");
  EXPECT_STREQ(node("/uart@1000").get_name(), "uart@1000");
  EXPECT_FALSE(dt.node_by_path("/nowhere").is_valid());

  // Nodes are compared by offset, which identifies a node within one tree.
  EXPECT_EQ(dt.node_by_phandle(7).offset(), node("/uart@1000").offset());
  EXPECT_FALSE(dt.node_by_phandle(8).is_valid());
  EXPECT_EQ(dt.node_by_compatible("ns16550").offset(), node("/uart@1000").offset());
  EXPECT_FALSE(dt.node_by_compatible("acme").is_valid());   // whole strings only

  std::vector<std::string> seen;
  dt.for_each_compatible("ns16550", [&](Dt::Node n) { seen.push_back(n.get_name()); return Dt::Continue; });
  EXPECT_EQ(seen, (std::vector<std::string>{"uart@1000", "uart@2000"}));
  seen.clear();
  dt.for_each_compatible("ns16550", [&](Dt::Node n) { seen.push_back(n.get_name()); return Dt::Break; });
  EXPECT_EQ(seen, (std::vector<std::string>{"uart@1000"}));

  Dt::Node u = node("/uart@1000");
  EXPECT_EQ(u.stringlist_search("compatible", "ns16550"), 1);
  // A part of an entry does not match, and an absent property answers with a negative error too.
  EXPECT_LT(u.stringlist_search("compatible", "ns"), 0);
  EXPECT_LT(u.stringlist_search("model", "ns16550"), 0);
  EXPECT_STREQ(node("/").get_prop_str("compatible"), "test,board");

  uint32_t len = 0;
  fdt32_t const *clock = node("/uart@2000").get_prop<fdt32_t>("clock", &len);
  ASSERT_NE(clock, nullptr);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(Dt::read_value(clock, len), 24000000u);
  EXPECT_EQ(u.get_prop<fdt32_t>("clock"), nullptr);

  // label holds three letters without a NUL, and empty has no bytes at all. Both exist but are no
  // strings, so they are warned about; an absent property is a normal case and stays quiet.
  Dt::Node odd = node("/odd");
  char const *s = nullptr;
  EXPECT_EQ(output_of([&] { s = odd.get_prop_str("label"); }),
            "DT[odd]: Property 'label' does not hold a valid string.\n");
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(output_of([&] { s = odd.get_prop_str("empty"); }),
            "DT[odd]: Property 'empty' does not hold a valid string.\n");
  EXPECT_EQ(output_of([&] { s = odd.get_prop_str("absent"); }), "");
  EXPECT_EQ(s, nullptr);
  EXPECT_TRUE(odd.has_prop("empty"));
  EXPECT_FALSE(odd.has_prop("absent"));
}

TEST_F(DtTree, Warnings)
{
  load("/ { n@1 { }; };");
  EXPECT_EQ(output_of([&] { node("/n@1").warn("x=%d\n", 5); }), "DT[n@1]: x=5\n");
  EXPECT_EQ(output_of([&] { node("/").warn("root\n"); }), "DT[/]: root\n");
  // Offset 3 is not on a 4-byte boundary and so is no node; without a name the warning shows the
  // offset.
  EXPECT_EQ(output_of([&] { Dt::Node(blob.data(), 3).warn("bad\n"); }), "DT[@3]: bad\n");
  EXPECT_EQ(output_of([&] { Dt::warn("%s\n", "plain"); }), "DT: plain\n");
}

TEST_F(DtTree, DumpShowsEveryByte)
{
  load("/ { };");
  std::string out = output_of([&] { dt.dump(); });
  // The first four bytes are the magic number of a flattened device tree, stored big-endian.
  std::string const head = "DT: Dumping device tree:\nd0 0d fe ed ";
  EXPECT_EQ(out.substr(0, head.size()), head);
  // The heading has 25 characters, each byte takes two digits and a space, and the line break at
  // the end adds one.
  EXPECT_EQ(out.size(), 25 + 3 * dt.size() + 1);
  EXPECT_EQ(out.back(), '\n');
}

TEST_F(DtTree, RegArrays)
{
  load(R"(/ {
    #address-cells = <2>; #size-cells = <1>;
    dev@1 { reg = <0x1 0x0 0x100  0x0 0x2000 0x10>; };
    ragged { reg = <0x0 0x1000>; };
    noreg { };
    wide { #address-cells = <3>; #size-cells = <1>; dev { reg = <0 0 0 4>; }; };
    big { #address-cells = <1>; #size-cells = <3>; dev { reg = <0 0 0 4>; }; };
  };)");

  Dt::Node dev = node("/dev@1");
  int ac = 0, sc = 0;
  node("/").get_addr_size_cells(&ac, &sc);
  EXPECT_EQ(ac, 2);
  EXPECT_EQ(sc, 1);
  // Cell counts are not inherited from the parent; a node without them gets 2 and 1, which here
  // happen to match the root.
  node("/noreg").get_addr_size_cells(&ac, &sc);   // the defaults
  EXPECT_EQ(ac, 2);
  EXPECT_EQ(sc, 1);

  Dt::Reg_array_prop reg;
  // Entries are laid out by the parent's counts, here 2 + 1 cells, so the six cells of dev@1 hold
  // two entries. ragged has two cells and does not fill one.
  ASSERT_TRUE(dev.get_reg_array(node("/"), &reg));
  ASSERT_EQ(reg.elements(), 2u);
  EXPECT_EQ(reg.get(0, 0), 0x100000000u);
  EXPECT_EQ(reg.get(0, 1), 0x100u);
  EXPECT_EQ(reg.get(1, 0), 0x2000u);

  uint64_t a = 0, s = 0;
  EXPECT_TRUE(dev.get_reg_val(1, &a, &s));
  EXPECT_EQ(a, 0x2000u);
  EXPECT_EQ(s, 0x10u);
  EXPECT_FALSE(dev.get_reg_val(2, &a, &s));
  EXPECT_FALSE(node("/ragged").get_reg_array(node("/"), &reg));
  EXPECT_FALSE(node("/noreg").get_reg_val(0, &a, &s));

  // Three cells for an address or a size do not fit into 64 bits. The warning carries the name of
  // the node whose "reg" is read, not of the parent that sets the counts.
  struct { char const *path; char const *warning; } const rejected[] = {
    {"/wide/dev", "DT[dev]: Unsupported value for address/size cells: 3/1\n"},
    {"/big/dev", "DT[dev]: Unsupported value for address/size cells: 1/3\n"},
  };
  for (auto const &c : rejected)
    {
      Dt::Node n = node(c.path);
      bool ok = true;
      EXPECT_EQ(output_of([&] { ok = n.get_reg_array(n.parent_node(), &reg); }), c.warning);
      EXPECT_FALSE(ok) << c.path;
      EXPECT_EQ(output_of([&] { ok = n.get_reg_val(0, &a, &s); }), c.warning);
      EXPECT_FALSE(ok) << c.path;
    }
}

TEST_F(DtTree, TranslateRegThroughBuses)
{
  load(R"(/ {
    #address-cells = <2>; #size-cells = <2>;
    plain@0 { reg = <0x1 0x0 0x0 0x100>; };
    identity { #address-cells = <1>; #size-cells = <1>; ranges;
      dev@100 { reg = <0x100 0x10>; };
    };
    mapped { #address-cells = <1>; #size-cells = <1>;
      ranges = <0x0 0x0 0x10000000 0x1000
                0x1000 0x1 0x0 0x2000>;
      a { reg = <0x10 0x10>; };
      b { reg = <0x1800 0x100>; };
      last { reg = <0xff0 0x10>; };
      across { reg = <0xff0 0x20>; };
      outside { reg = <0x8000 0x10>; };
    };
    closed { #address-cells = <1>; #size-cells = <1>;
      dev { reg = <0x0 0x4>; };
    };
    broken { #address-cells = <1>; #size-cells = <1>; ranges = <0x0 0x0 0x0 0x1000 0x0>;
      dev { reg = <0x0 0x4>; };
    };
    outer { #address-cells = <1>; #size-cells = <1>; ranges = <0x0 0x0 0x20000000 0x100000>;
      inner { #address-cells = <1>; #size-cells = <1>; ranges = <0x0 0x8000 0x1000>;
        dev { reg = <0x10 0x10>; };
      };
    };
  };)");

  // In mapped, 0x10 lies in the first window and becomes 0x10000010, while 0x1800 is 0x800 into
  // the second and becomes 0x100000800. last ends exactly at 0x1000 and fits; across goes 0x10
  // beyond and fits neither window. broken has 5 cells where an entry needs 1 + 2 + 1. Below outer
  // and inner, 0x10 first becomes 0x8010 and then 0x20008010.
  struct { char const *path; bool ok; uint64_t addr; char const *warning; } const cases[] = {
    {"/plain@0", true, 0x100000000, ""},
    {"/identity/dev@100", true, 0x100, ""},
    {"/mapped/a", true, 0x10000010, ""},
    {"/mapped/b", true, 0x100000800, ""},               // the second window
    {"/mapped/last", true, 0x10000ff0, ""},             // up to the window's end
    {"/mapped/across", false, 0, ""},                  // straddles two windows
    {"/mapped/outside", false, 0, ""},
    {"/closed/dev", false, 0, ""},                     // no ranges: not mapped
    {"/broken/dev", false, 0, "DT[broken]: Unexpected ranges property size.\n"},
    {"/outer/inner/dev", true, 0x20008010, ""},        // two levels
  };
  for (auto const &c : cases)
    {
      // A marker value that no case expects, so a write on failure would show.
      uint64_t a = 0x5a5a, s = 0x5a5a;
      bool ok = false;
      EXPECT_EQ(output_of([&] { ok = node(c.path).get_reg_val(0, &a, &s); }), c.warning) << c.path;
      EXPECT_EQ(ok, c.ok) << c.path;
      if (c.ok)
        EXPECT_EQ(a, c.addr) << c.path;
      else
        EXPECT_EQ(a, 0x5a5au) << c.path;               // left alone on failure
    }

  // At the root nothing changes.
  uint64_t a = 0x1234, s = 0x10;
  EXPECT_TRUE(node("/plain@0").translate_reg(node("/"), &a, &s));
  EXPECT_EQ(a, 0x1234u);
  EXPECT_EQ(s, 0x10u);
}

TEST_F(DtTree, SetupMemory)
{
  load(R"(/ {
    #address-cells = <2>; #size-cells = <2>;
    memory@40000000 { device_type = "memory"; reg = <0x0 0x40000000 0x0 0x10000000>; };
    memory { device_type = "memory"; reg = <0x0 0x40000000 0x0 0x10000000>; };
    part { device_type = "memory"; reg = <0x0 0x48000000 0x0 0x1000>; };
    banks { device_type = "memory"; status = "okay";
            reg = <0x0 0x60000000 0x0 0x1000000  0x0 0x0 0x0 0x0  0x2 0x0 0x0 0x1000>; };
    ok { device_type = "memory"; status = "ok"; reg = <0x0 0x70000000 0x0 0x1000>; };
    off { device_type = "memory"; status = "disabled"; reg = <0x0 0x80000000 0x0 0x1000>; };
    bare { device_type = [6d 65 6d 6f 72 79]; reg = <0x0 0x90000000 0x0 0x1000>; };
    other { device_type = "memoryx"; reg = <0x0 0xa0000000 0x0 0x1000>; };
    bus { #address-cells = <1>; #size-cells = <1>; ranges = <0x0 0x0 0xb0000000 0x100000>;
      memory@0 { device_type = "memory"; reg = <0x0 0x2000>; };
    };
    reserved-memory { #address-cells = <2>; #size-cells = <2>; ranges;
      secure@100000000 { reg = <0x1 0x0 0x0 0x1000  0x1 0x10000 0x0 0x2000>; };
      noreg { no-map; };
    };
  };)");

  // bare and other fail the exact match of device_type, one lacking the NUL and the other having a
  // letter too many, and off is disabled. None of them may show up in ram.
  dt.setup_memory();

  using E = std::vector<Entry>;
  // The list comes back by address and not in tree order: the bank at 0x200000000 is found before
  // ok and bus but stands last.
  EXPECT_EQ(entries(ram), (E{
    {0x40000000, 0x10000000, ".ram", Region::Ram},     // once, and its part skipped
    {0x60000000, 0x1000000, ".ram", Region::Ram},
    {0x70000000, 0x1000, ".ram", Region::Ram},
    {0xb0000000, 0x2000, ".ram", Region::Ram},         // through the bus
    {0x200000000, 0x1000, ".ram", Region::Ram},        // the empty bank dropped
  }));
  EXPECT_EQ(entries(regions), (E{
    {addr(), dt.size(), ".dtb", Region::Root},
    {0x100000000, 0x1000, "secure@100000000", Region::Arch},
    {0x100010000, 0x2000, "secure@100000000", Region::Arch},
  }));
  // The name points into the tree, which stays where it is.
  EXPECT_EQ(regions.begin()[1].name(), node("/reserved-memory/secure@100000000").get_name());
}

TEST_F(DtTree, CpuReleaseAddress)
{
  // The cases differ in where the walk over the CPUs ends. In the third, cpu-map is passed over
  // because it has no device_type. Three different addresses give only one warning, since the
  // second CPU already ends the walk. In the last, cpu@1 has no enable-method and stops the walk,
  // so the other address of cpu@2 is never compared. Addresses come in one or two cells, and the
  // property's own length decides how they are read.
  struct { char const *cpus; uint64_t addr; bool warns; } const cases[] = {
    {"", ~0ULL, false},
    {R"(cpus { #address-cells = <1>; #size-cells = <0>;
         cpu@0 { device_type = "cpu"; reg = <0>; enable-method = "psci"; };
         cpu@1 { device_type = "cpu"; reg = <1>; enable-method = "psci"; }; };)",
     ~0ULL, false},
    {R"(cpus { #address-cells = <1>; #size-cells = <0>;
         cpu-map { cluster0 { core0 { cpu = <&c0>; }; }; };
         c0: cpu@0 { device_type = "cpu"; enable-method = "spin-table"; cpu-release-addr = <0x0 0x8000fff8>; };
         cpu@1 { device_type = "cpu"; enable-method = "spin-table"; cpu-release-addr = <0x0 0x8000fff8>; }; };)",
     0x8000fff8, false},
    {R"(cpus { cpu@0 { device_type = "cpu"; enable-method = "spin-table"; cpu-release-addr = <0x1 0x8>; }; };)",
     0x100000008, false},
    {R"(cpus { cpu@0 { device_type = "cpu"; enable-method = "spin-table"; cpu-release-addr = <0x8000fff8>; };
               cpu@1 { device_type = "cpu"; enable-method = "spin-table"; cpu-release-addr = <0x8000fff0>; };
               cpu@2 { device_type = "cpu"; enable-method = "spin-table"; cpu-release-addr = <0x8000ffe8>; }; };)",
     0x8000fff8, true},                                   // warned once
    {R"(cpus { cpu@0 { device_type = "cpu"; enable-method = "spin-table"; cpu-release-addr = <0x8000fff8>; };
               cpu@1 { device_type = "cpu"; enable-method = "spin-table"; }; };)",
     0x8000fff8, true},
    // The walk ends at the first CPU that does not spin.
    {R"(cpus { cpu@0 { device_type = "cpu"; enable-method = "psci"; };
               cpu@1 { device_type = "cpu"; enable-method = "spin-table"; cpu-release-addr = <0x8000fff8>; }; };)",
     ~0ULL, false},
    {R"(cpus { cpu@0 { device_type = "cpu"; enable-method = "spin-table"; cpu-release-addr = <0x8000fff8>; };
               cpu@1 { device_type = "cpu"; };
               cpu@2 { device_type = "cpu"; enable-method = "spin-table"; cpu-release-addr = <0x8000fff0>; }; };)",
     0x8000fff8, false},
  };
  for (auto const &c : cases)
    {
      load(std::string("/ { ") + c.cpus + " };");
      // Starts at 0, so that the all-ones answer must really come from the call.
      uint64_t a = 0;
      std::string out = output_of([&] { a = dt.cpu_release_addr(); });
      EXPECT_EQ(a, c.addr) << c.cpus;
      EXPECT_EQ(out, c.warns ? "DT: Sorry: Target uses core-specific CPU release addresses, "
                               "but only one currently supported.\n" : "") << c.cpus;
    }
}

// The tree QEMU itself gives the board.
TEST_F(DtTree, QemuVirtBoard)
{
  Temp_file dtb;
  // With dumpdtb QEMU writes the tree to the file and exits without starting a machine. Its
  // messages are thrown away, but a failure still throws through the exit status.
  run("qemu-system-arm -M virt,virtualization=on,dumpdtb=" + dtb.path
      + " -cpu cortex-a15 -m 1G -smp 2 -nographic -nic none 2>/dev/null");
  std::ifstream in(dtb.path, std::ios::binary);
  set_blob(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(dt.have_fdt());

  dt.setup_memory();
  using E = std::vector<Entry>;
  EXPECT_EQ(entries(ram), (E{{0x40000000, 1ULL << 30, ".ram", Region::Ram}}));
  EXPECT_EQ(entries(regions), (E{{addr(), dt.size(), ".dtb", Region::Root}}));

  EXPECT_EQ(dt.cpu_release_addr(), ~0ULL);               // PSCI
  EXPECT_FALSE(dt.node_by_compatible("arm,smmu-v3").is_valid());

  // index picks the entry of "reg"; for the interrupt controller it is the second one.
  struct { char const *compatible; unsigned index; uint64_t addr, size; } const devices[] = {
    {"qemu,fw-cfg-mmio", 0, 0x09020000, 0x18},
    {"arm,pl011", 0, 0x09000000, 0x1000},
    {"arm,cortex-a15-gic", 1, 0x08010000, 0x10000},
    {"arm,gic-v2m-frame", 0, 0x08020000, 0x1000},         // through the GIC's "ranges"
  };
  for (auto const &d : devices)
    {
      uint64_t a = 0, s = 0;
      EXPECT_TRUE(dt.node_by_compatible(d.compatible).get_reg_val(d.index, &a, &s)) << d.compatible;
      EXPECT_EQ(a, d.addr) << d.compatible;
      EXPECT_EQ(s, d.size) << d.compatible;
    }
}

}
