/*
 * Drives the table viewer with scripted keys and checks where the cursor ends, what is drawn and
 * what show returns. Grid supplies a small fixed table and records what the viewer passes to it;
 * an Esc at the end of a script ends show with 0. The last test calls Jdb::std_cursor_key
 * directly, without a table.
 */
#include "jdb_table.h"

#include <string>

#include "jdb_env.h"

namespace {

// 10 rows of a label column and 3 cells; the status line records the
// cursor.
struct Grid : Jdb_table
{
  // The status line is printed on each turn after clamping, so these hold the final cursor once
  // show returns.
  unsigned long row = 0, col = 0;
  std::string edited;

  unsigned col_width(unsigned) const override { return 8; }
  unsigned long cols() const override { return 4; }
  unsigned long rows() const override { return 10; }
  // Both formats give exactly the 8 characters that col_width promises. The label format uses only
  // r; printf ignores the surplus argument.
  void draw_entry(unsigned long r, unsigned long c) override
  { Jdb::printf(c ? "%02lu.%02lu   " : "row %02lu  ", r, c); }
  unsigned key_pressed(int key, unsigned long &, unsigned long &) override
  {
    switch (key)
      {
      case 'e': return Edit;
      case 'x': return Exit;
      default: return Nothing;
      }
  }
  void print_statline(unsigned long r, unsigned long c) override
  {
    row = r;
    col = c;
  }
  // Answering true makes show draw the cell again, which the drawing test looks for.
  bool edit_entry(unsigned long r, unsigned long c, unsigned x, unsigned y) override
  {
    edited = std::to_string(r) + "," + std::to_string(c) + "@" + std::to_string(x) + ","
             + std::to_string(y);
    return true;
  }
};

using Table_test = Jdb_env::Test;

TEST_F(Table_test, MovesInsideTheTableOffTheLabels)
{
  struct { unsigned long r, c; char const *keys; unsigned long row, col; int result; } const cases[] = {
    {5, 1, "h", 4, 3, 0},          // first data column: the previous row's last
    {9, 3, "l", 9, 3, 0},          // the last cell: nowhere
    {3, 3, "l", 4, 1, 0},
    {0, 0, "", 0, 1, 0},           // off the label column
    {5, 2, "kkkkkkkk", 0, 2, 0},
    {5, 2, "L", 9, 3, 0},
    {5, 2, "H", 0, 1, 0},
    {0, 1, "J", 9, 1, 0},
    {9, 1, "K", 0, 1, 0},
    {2, 2, "x", 2, 2, 1},
  };
  for (auto const &c : cases)
    {
      Grid g;
      // The "x" case leaves before its Esc is read, so the leftover key must be dropped before the
      // next case.
      clear_keys();
      keys(std::string(c.keys) + "\x1b");
      EXPECT_EQ(g.show(c.r, c.c), c.result) << c.keys;
      EXPECT_EQ(g.row, c.row) << c.keys;
      EXPECT_EQ(g.col, c.col) << c.keys;
      output();
    }
}

TEST_F(Table_test, DrawsLabelsCellsAndEdits)
{
  Grid g;
  keys("e\x1b");
  EXPECT_EQ(g.show(2, 2), 0);
  std::string out = output();
  EXPECT_NE(out.find("\e[1;1Hrow 00  :00.01    00.02    00.03    \e[K\n"), std::string::npos) << out;
  EXPECT_NE(out.find("row 09  :09.01"), std::string::npos);
  // The cursor's cell: row 3 on screen, behind the label and one cell.
  EXPECT_EQ(g.edited, "2,2@19,3");
  // draw writes its cells without moving the cursor between them, so a cell right behind this
  // cursor sequence comes from the redraw after the edit.
  EXPECT_NE(out.find("\e[3;19H02.02"), std::string::npos);
}

TEST_F(Table_test, StdCursorKey)
{
  // 4 cells a line, 5 lines a window, 10 lines of cells.
  struct { int key; unsigned long w; unsigned y, x; int r; unsigned long w2; unsigned y2, x2; bool moved; }
  const cases[] = {
    {'j', 0, 4, 1, 1, 1, 4, 1, true},
    {'j', 5, 4, 1, 1, 5, 4, 1, false},
    {'k', 3, 0, 2, 1, 2, 0, 2, true},
    {'h', 0, 0, 0, 1, 0, 0, 0, false},
    {'h', 2, 0, 0, 1, 1, 0, 3, true},
    {'l', 0, 1, 3, 1, 0, 2, 0, false},
    {'l', 5, 4, 3, 1, 5, 4, 3, false},
    {'H', 3, 2, 2, 1, 0, 0, 0, true},
    {'L', 0, 0, 0, 1, 5, 4, 3, true},
    {'J', 0, 0, 0, 1, 5, 0, 0, true},
    {'J', 5, 0, 0, 1, 5, 4, 0, false},
    {'J', 5, 4, 0, 1, 5, 4, 3, false},
    {'K', 2, 3, 1, 1, 0, 3, 1, true},
    {'K', 0, 3, 1, 1, 0, 0, 0, false},
    {'q', 2, 3, 1, 0, 2, 3, 1, false},
  };
  for (auto const &c : cases)
    {
      unsigned long w = c.w;
      unsigned y = c.y, x = c.x;
      // Starts as the opposite of the expected value, so a taken key that fails to set it is
      // noticed. An unknown key leaves it untouched, hence the check on c.r below.
      bool moved = !c.moved;
      EXPECT_EQ(Jdb::std_cursor_key(c.key, 4, 5, 5, 0, &w, &y, &x, &moved), c.r) << char(c.key);
      EXPECT_EQ(w, c.w2) << char(c.key) << " " << c.w << "/" << c.y << "/" << c.x;
      EXPECT_EQ(y, c.y2) << char(c.key) << " " << c.w << "/" << c.y << "/" << c.x;
      EXPECT_EQ(x, c.x2) << char(c.key) << " " << c.w << "/" << c.y << "/" << c.x;
      if (c.r)
        {
          EXPECT_EQ(moved, c.moved) << char(c.key);
        }
    }
  // Without columns, left and right are no movement keys.
  unsigned long w = 0;
  unsigned y = 0;
  bool moved;
  EXPECT_EQ(Jdb::std_cursor_key('h', 4, 5, 5, 0, &w, &y, nullptr, &moved), 0);
  // Without a column pointer the vertical keys reckon with column 0: cell 4 * 1 + 0 = 4 is within
  // 39, so the cursor goes down a line.
  EXPECT_EQ(Jdb::std_cursor_key(Jdb::Key_down, 4, 5, 5, 0, &w, &y, nullptr, &moved), 1);
  EXPECT_EQ(y, 1u);
}

}
