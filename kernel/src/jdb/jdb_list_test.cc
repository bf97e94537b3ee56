#include "jdb_list.h"

#include <string>
#include <vector>

#include "jdb_env.h"
#include "string_buffer.h"

namespace {

// Items are 1..n (0 is none); every fifth is a child of the one before.
struct Numbers : Jdb_list
{
  explicit Numbers(unsigned n) : n(n) {}

  unsigned n;
  std::vector<unsigned> entered;
  unsigned long link_from = 0, link_to = 0;
  std::string long_line;

  static unsigned long num(void *i) { return reinterpret_cast<unsigned long>(i); }
  static void *item(unsigned long v) { return reinterpret_cast<void *>(v); }

  void *get_first() override { return n ? item(1) : nullptr; }
  char const *get_head() const override { return "the head"; }
  void show_item(String_buffer *line, String_buffer *detail, void *i) override
  {
    if (line)
      line->printf("item %02lu%s", num(i), num(i) == 7 ? long_line.c_str() : "");
    if (detail)
      detail->printf("detail %lu", num(i));
  }
  int seek(int dir, void **i) override
  {
    unsigned long v = num(*i);
    if ((dir < 0 && v <= 1) || (dir > 0 && v >= n))
      return 0;
    *i = item(v + dir);
    return 1;
  }
  int enter_item(void *i) override
  {
    entered.push_back(num(i));
    return 0;
  }
  void *follow_link(void *i) override { return num(i) == link_from ? item(link_to) : i; }
  void *parent(void *i) override { return num(i) % 5 == 0 ? item(num(i) - 1) : nullptr; }
};

struct List_test : Jdb_env::Test
{
  // The item that Return picks after the keys.
  unsigned pick(Numbers &l, std::string const &k)
  {
    l.entered.clear();
    keys(k + "\r\x1b");
    l.do_list();
    clear_keys();
    output();
    return l.entered.empty() ? 0 : l.entered.back();
  }
};

TEST_F(List_test, MovesTheCursorAndTheWindow)
{
  // 21 lines show; 50 items scroll.
  Numbers l(50);
  EXPECT_EQ(pick(l, ""), 1u);
  EXPECT_EQ(pick(l, "jjj"), 4u);
  EXPECT_EQ(pick(l, "H" "k"), 1u);
  EXPECT_EQ(pick(l, "H" + std::string(25, 'j')), 26u);
  EXPECT_EQ(pick(l, "H" "J"), 22u);
  EXPECT_EQ(pick(l, "H" "JK"), 1u);
  EXPECT_EQ(pick(l, "L"), 50u);
  EXPECT_EQ(pick(l, "Lk"), 49u);
  EXPECT_EQ(pick(l, "H" "JJJJ"), 50u);
  EXPECT_EQ(pick(l, "Lkj" "j"), 50u);
}

TEST_F(List_test, AShortListOnlyMovesTheCursor)
{
  Numbers l(5);
  EXPECT_EQ(pick(l, "J"), 5u);
  EXPECT_EQ(pick(l, "K"), 1u);
  EXPECT_EQ(pick(l, "L"), 5u);
  EXPECT_EQ(pick(l, "H"), 1u);
  EXPECT_EQ(pick(l, "jjjjjjjj"), 5u);
}

TEST_F(List_test, FilterLinksAndLeaving)
{
  Numbers l(50);
  // Only the items with a 3: 3, 13, 23, 30..39, 43.
  EXPECT_EQ(pick(l, "/3\rjj"), 23u);
  EXPECT_EQ(pick(l, "L"), 43u);
  // Nothing matches: no line, Return picks nothing; an empty filter shows
  // all again.
  EXPECT_EQ(pick(l, "/\x7fx\r"), 0u);
  EXPECT_EQ(pick(l, "/\x7f\rH"), 1u);
  // A pattern that does not compile is refused with a message.
  keys("/(\rx\r");
  l.do_list();
  clear_keys();
  EXPECT_NE(output().find("search: \e[mError in regexp"), std::string::npos);
  EXPECT_EQ(l.entered.back(), 1u);

  l.link_from = 2;
  l.link_to = 40;
  EXPECT_EQ(pick(l, "Hj\t"), 40u);
  EXPECT_EQ(pick(l, "H\t"), 1u);             // a link to itself

  // Escape leaves; so does a command key, which is then the next command.
  keys("jj\x1b");
  l.do_list();
  keys("jg");
  l.do_list();
  EXPECT_EQ(Jdb::handle_command(), 0);
  output();
}

TEST_F(List_test, DrawsHeadLinesAndStatus)
{
  Numbers l(30);
  l.long_line = "\e[32m" + std::string(100, 'z') + "\e[m";
  keys("\x1b");
  l.do_list();
  std::string out = output();
  EXPECT_NE(out.find("\e[1;1Hthe head\e[K\n"), std::string::npos);
  EXPECT_NE(out.find("item 01\e[K\n"), std::string::npos);
  // A child is indented; a long line is cut at the width without counting
  // its colour.
  EXPECT_NE(out.find("\n item 05\e[K\n"), std::string::npos);
  EXPECT_NE(out.find("item 07\e[32m" + std::string(73, 'z') + "\e[K\n"), std::string::npos);
  EXPECT_EQ(out.find("item 22"), std::string::npos);
  EXPECT_NE(out.find("\e[25;1H\e[32mObjs: \e[m[std mode]"), std::string::npos);
  EXPECT_NE(out.find("<Space>=mode <Tab>=link <CR>=select /=filter"), std::string::npos);
  EXPECT_NE(out.find("\e[24;1H" + std::string(72, ' ') + "detail 1"), std::string::npos);

  Numbers empty(0);
  empty.do_list();
  EXPECT_NE(output().find("[EMPTY]\n"), std::string::npos);
}

}
