// The initial stack against golden word dumps worked out by hand from the
// start-up interface: strings, aux block, named capabilities, environment
// block, aux vector, pointers and argc, and the final move that aligns
// argc; and the refusal of a stack that would grow below its one page.

#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

#include <zv/error_codes.h>

#include "initial_stack.h"
#include "name_space.h"
#include "runtime_error.h"
#include "test_env.h"

namespace {

using Kiv::Cstr;

constexpr uint32_t Fill = 0xdeadbeef;      // bytes the builder leaves alone

Cstr cs(char const *s) { return Cstr{s, unsigned(strlen(s))}; }

// A guard page below the stack's last page, both filled.
struct Stack_page
{
  alignas(4096) uint32_t words[2 * 1024];

  Stack_page() { std::fill(std::begin(words), std::end(words), Fill); }
  char *top() { return reinterpret_cast<char *>(words + 2048); }
  bool guard_intact() const
  { return std::all_of(words, words + 1024, [](uint32_t w) { return w == Fill; }); }
  // The words from the stack pointer to the top.
  std::vector<uint32_t> dump(Kiv::Initial_stack const &s) const
  {
    auto const *from = reinterpret_cast<uint32_t const *>(s.fill());
    return std::vector<uint32_t>(from, words + 2048);
  }
};

struct Names
{
  explicit Names(std::vector<char const *> const &names)
  {
    for (char const *n : names)
      ns->add_static_cap(n, 0, 0x123000);
  }
  ~Names() { delete ns; }
  Kiv::Name_space *ns = new Kiv::Name_space;
};

struct Initial_stack : testing::Test, Unit::Fake_kernel {};

TEST_F(Initial_stack, EmptyArgumentsNoNamesDefaults)
{
  Stack_page page;
  Names const names({});
  Kiv::Initial_stack s(page.top(), 0x80008000);
  s.push_arguments(cs("rom/vek"), cs(""));
  Kiv::Prog_start_info info;
  info.dbg = 2;
  s.push_tables(info, *names.ns);

  EXPECT_EQ(s.sp(), 0x80007f48U);
  std::vector<uint32_t> const golden = {
    // argc, argv[0], end of arguments, end of the environment
    1, 0x80007ff8, 0, 0,
    // aux vector
    14, 0, 13, 0, 12, 0, 11, 0, 6, 4096, 240, 0x80007fe8, 242, 0xaffff000, 241, 0x80007fa4,
    0, 0,
    Fill,                               // aligned to 8
    // environment block: parent, region map, allocator, log, thread,
    // factory, scheduler, free slot, UTCB area, free UTCB, named list
    0x13000, 0x10000, 0x11000, 0x5000, 0x3000, 0x2000, 0x7000, 0x15, 0xb3000350, 0xb3000200,
    0x80007fd0,
    // the list's end
    0xfffff800, 0xffffffff, 0, 0, 0, 0,
    // aux block: path, kernel info page's dataspace, debug mask, loader flags
    0x80007ff8, 0x14000, 2, 0,
    // "rom/vek"
    0x2f6d6f72, 0x006b6576,
  };
  EXPECT_EQ(page.dump(s), golden);
  EXPECT_EQ(s.argc(), 1U);
}

TEST_F(Initial_stack, QuotedArgumentNamesInterpreterAndAMovedArgc)
{
  Stack_page page;
  Names const names({"rom", "jdb", "log"});
  Kiv::Initial_stack s(page.top(), 0x90010000);
  s.push_arguments(cs("rom/vek"), cs("'a b'"));
  Kiv::Prog_start_info info;
  info.has_entry = true;
  info.entry = 0x100c4;
  info.interp_base = 0x400000;
  info.has_phdrs = true;
  info.phdrs = 0x10034;
  info.phnum = 4;
  info.kip = 0xbfff0000;
  info.dbg = 2;
  info.ldr_flags = 0x11;
  s.push_tables(info, *names.ns);

  // Two arguments leave argc off 8 bytes: the block from argc to the
  // aux vector's end moved down by a word.
  EXPECT_EQ(s.sp(), 0x9000fed0U);
  std::vector<uint32_t> const golden = {
    2, 0x9000fff8, 0x9000fff4, 0, 0,
    7, 0x400000, 9, 0x100c4, 5, 4, 3, 0x10034,
    14, 0, 13, 0, 12, 0, 11, 0, 6, 4096, 240, 0x9000ffe0, 242, 0xbfff0000, 241, 0x9000ff54,
    0, 0,
    0,                                  // the last word before the move
    Fill,
    0x13000, 0x10000, 0x11000, 0x5000, 0x3000, 0x2000, 0x7000, 0x17, 0xb3000350, 0xb3000200,
    0x9000ff80,
    // named capabilities, the last name lowest; "jdb" in the debugger's slot
    0x16000, 0, 0x006d6f72, 0, 0, 0,    // rom
    0x15000, 0, 0x00676f6c, 0, 0, 0,    // log
    0xa000, 0, 0x0062646a, 0, 0, 0,     // jdb
    0xfffff800, 0xffffffff, 0, 0, 0, 0,
    0x9000fff8, 0x14000, 2, 0x11,
    Fill,
    0x00622061,                         // "a b"
    0x2f6d6f72, 0x006b6576,
  };
  EXPECT_EQ(page.dump(s), golden);
  // Every address handed over lies in the page below the top.
  for (uint32_t w : page.dump(s))
    EXPECT_TRUE(w < 0x90000000 || w >= 0x90020000 || (w >= 0x9000f000 && w < 0x90010000))
      << std::hex << w;
}

TEST_F(Initial_stack, LongNamesAreCutWithoutTerminator)
{
  Stack_page page;
  Names const names({"a-name-of-twenty-two", "sixteen-chars-xy"});
  Kiv::Initial_stack s(page.top(), 0x80008000);
  s.push_arguments(cs("p"), cs(""));
  s.push_tables(Kiv::Prog_start_info(), *names.ns);
  auto local = [&](uint32_t target) { return page.top() - (0x80008000 - target); };

  // argc, one pointer, two zero words: the aux vector.
  auto const *aux = reinterpret_cast<Zv::Elf_auxv const *>(s.fill() + 16);
  while (aux->tag != Zv::AT_ENV_BLOCK)
    ++aux;
  auto const *env = reinterpret_cast<Zv::Env_block const *>(local(aux->value));
  auto const *list = reinterpret_cast<Zv::Named_cap_entry const *>(local(env->named_caps));
  EXPECT_EQ(std::string(list[0].name, 16), "sixteen-chars-xy");
  EXPECT_EQ(std::string(list[1].name, 16), "a-name-of-twenty");
  EXPECT_EQ(list[2].cap, 0xfffff800U);
  EXPECT_EQ(env->first_free_cap, 0x17U);
}

TEST_F(Initial_stack, NothingBelowItsPage)
{
  std::string const long_text(5000, 'x');
  std::vector<std::string> many;
  for (unsigned i = 0; i < 200; ++i)
    many.push_back("name" + std::to_string(i));
  std::vector<char const *> many_names;
  for (auto const &n : many)
    many_names.push_back(n.c_str());

  struct { char const *what; std::string text; std::vector<char const *> names; } const cases[] = {
    {"argument text", long_text, {}},
    {"named capabilities", "", many_names},
    // Fits just: 4096 bytes less the tables leave room for this text.
    {"words that fit", std::string(3000, 'y'), {}},
  };
  for (auto const &c : cases)
    {
      Stack_page page;
      Names const names(c.names);
      Kiv::Initial_stack s(page.top(), 0x80008000);
      long code = 0;
      try
        {
          s.push_arguments(cs("rom/vek"), Cstr{c.text.c_str(), unsigned(c.text.size())});
          s.push_tables(Kiv::Prog_start_info(), *names.ns);
        }
      catch (Zv::Runtime_error const &e)
        {
          code = e.err_no();
          EXPECT_STREQ(e.extra_str(), "initial stack larger than its page") << c.what;
        }
      EXPECT_EQ(code, c.text.size() == 3000 ? 0 : -ZV_ERANGE) << c.what;
      EXPECT_TRUE(page.guard_intact()) << c.what;
    }
}

}
