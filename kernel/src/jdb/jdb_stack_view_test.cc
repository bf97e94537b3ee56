#include "jdb_stack_view.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "jdb_env.h"

namespace {

// The kernel's table as the tests choose: a 4 KB block mapped onto a
// buffer of the test, or nothing mapped.
struct Stack_view_test : Jdb_env::Test
{
  // Where the block lies for the view; nothing of the test process is
  // there, so a read that is not checked would fault.
  static constexpr Address Block = 0x1000;

  alignas(4096) Mword words[1024] = {};
  bool mapped = true;

  void SetUp() override
  {
    Jdb_env::Test::SetUp();
    for (unsigned i = 0; i < 1024; ++i)
      words[i] = 0x11110000 + i;
    Jdb_env::access_mem = [this](Jdb_address a, bool) -> Address {
      if (!mapped || a.space != Jdb_address::Kernel || a.addr - Block >= sizeof(words))
        return 0;
      return reinterpret_cast<Address>(words) + (a.addr - Block);
    };
  }

  static std::string plain(std::string s)
  {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i)
      if (s[i] == '\e' && i + 1 < s.size() && s[i + 1] == '[')
        {
          while (i < s.size() && !((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z')))
            ++i;
        }
      else
        r += s[i];
    return r;
  }
};

TEST_F(Stack_view_test, GeometryFollowsTheScreen)
{
  struct Case { unsigned width, height, words, lines, visible; };
  Case const cases[] = {{80, 25, 7, 147, 7}, {132, 25, 12, 86, 7}, {80, 40, 7, 147, 22}};
  for (Case const &c : cases)
    {
      Jdb::screen_width = c.width;
      Jdb::screen_height = c.height;
      EXPECT_EQ(Jdb_stack_view::words_per_line(), c.words) << c.width;
      EXPECT_EQ(Jdb_stack_view::block_lines(), c.lines) << c.width;
      EXPECT_EQ(Jdb_stack_view::visible_lines(), c.visible) << c.height;
    }
}

TEST_F(Stack_view_test, DumpPrintsTheWholeBlockAndNothingBeyond)
{
  Jdb_stack_view v;
  v.init(Block + 0x800, false);
  v.draw(true);
  std::string const out = plain(output());
  // A blank line, then 147 lines of 28 bytes.
  EXPECT_EQ(out.substr(0, 1), "\n");
  EXPECT_NE(out.find("\n    000  11110000 11110001 11110002"), std::string::npos) << out;
  EXPECT_NE(out.find("\n    ff8  111103fe 111103ff -------- -------- -------- -------- --------\n"),
            std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 148);
}

TEST_F(Stack_view_test, UnmappedWordsAreNeverRead)
{
  mapped = false;
  Jdb_stack_view v;
  v.init(Block + 0xe54, false);
  v.draw(false);
  EXPECT_NE(plain(output()).find("    e54  -------- -------- --------"), std::string::npos);
  Mword w;
  EXPECT_FALSE(v.cursor_word(&w));
  // No annotation, and nothing to edit: no key is read.
  v.draw_cursor(true);
  EXPECT_NE(output().find("\e[32mtcb: \e[m"), std::string::npos);
  bool redraw = false;
  EXPECT_TRUE(v.handle_key('e', &redraw));
  EXPECT_FALSE(redraw);
}

TEST_F(Stack_view_test, CursorWordIsExplained)
{
  Jdb_env::code_start = 0x11110000;
  Jdb_env::code_end = 0x11110100;
  Jdb_stack_view v;
  v.init(Block + 0xff8, false);
  v.draw_cursor(true);
  EXPECT_NE(output().find("tcb: \e[mReturn frame: PC"), std::string::npos);
  // A word that points into the kernel's code.
  v.init(Block + 0x10, false);
  v.draw_cursor(true);
  EXPECT_NE(output().find("tcb: \e[mKernel code"), std::string::npos);
  // Without colours only the cursor and the entry frame keep theirs.
  v.toggle_colours();
  v.draw(false);
  std::string const out = output();
  EXPECT_EQ(out.find("\e[34;1m"), std::string::npos) << out;
}

TEST_F(Stack_view_test, EditWritesAHexNumberOrNothing)
{
  Jdb_stack_view v;
  v.init(Block + 0x40, false);
  v.draw_cursor(false);
  bool redraw = false;
  keys("\e");
  EXPECT_TRUE(v.handle_key('e', &redraw));
  EXPECT_TRUE(redraw);
  EXPECT_EQ(words[0x10], 0x11110010u);

  redraw = false;
  keys("c0de\r");
  EXPECT_TRUE(v.handle_key('e', &redraw));
  EXPECT_TRUE(redraw);
  EXPECT_EQ(words[0x10], 0xc0deu);
  EXPECT_NE(output().find("edit <00001040> = 11110010"), std::string::npos);
}

TEST_F(Stack_view_test, CursorStaysInTheBlock)
{
  Jdb_stack_view v;
  v.init(Block, false);
  bool redraw = false;
  // End: the last word; right goes nowhere from there.
  EXPECT_TRUE(v.handle_key('L', &redraw));
  v.draw_cursor(false);
  EXPECT_EQ(v.cursor_offset(), 0xffcu);
  EXPECT_TRUE(v.handle_key('l', &redraw));
  v.draw_cursor(false);
  EXPECT_EQ(v.cursor_offset(), 0xffcu);
  EXPECT_FALSE(v.handle_key('x', &redraw));
}

}
