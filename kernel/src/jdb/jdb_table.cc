/*
 * Runs a scrolling grid whose cells are drawn by the derived class. Cursor and window are kept in
 * table coordinates; on each turn show clamps the cursor, moves the window to contain it, repaints
 * if the window moved or a redraw was asked for, and then reads a key. The derived class sees the
 * key first, and the movement keys here apply only if it leaves the key alone. print writes rows
 * through the same draw_entry but without positioning the cursor.
 */
#include "jdb_table.h"

#include "jdb.h"
#include "kernel_console.h"

namespace {

unsigned long max(unsigned long a, unsigned long b) { return a > b ? a : b; }
unsigned long min(unsigned long a, unsigned long b) { return a < b ? a : b; }

}

unsigned Jdb_table::width() const { return Jdb::screen_width; }

unsigned Jdb_table::height() const { return Jdb::screen_height - 1 - _reserved; }

// Maps a position on the screen to a table column. Row labels stay at position 0, so with
// first_col 2 the positions 0, 1, 2 show columns 0, 3, 4.
unsigned long Jdb_table::screen_col(unsigned j, unsigned long first_col) const
{ return has_row_labels() && j == 0 ? 0 : first_col + j; }

// Each column costs its width plus one separator. The first is counted even if it is wider than
// the table, so a table with columns shows at least one.
unsigned Jdb_table::visible_cols(unsigned long first_col) const
{
  unsigned used = 0, n = 0;
  for (unsigned long c; (c = screen_col(n, first_col)) < cols(); ++n)
    {
      unsigned w = col_width(c) + 1;
      if (used + w > width() && n)
        break;
      used += w;
    }
  return n;
}

// Screen columns count from 1: with cells 8 wide and no scrolling, column 2 starts at 1 + 9 + 9 =
// 19.
unsigned Jdb_table::cell_x(unsigned long col, unsigned long first_col) const
{
  unsigned x = 1;
  for (unsigned j = 0;; ++j)
    {
      unsigned long c = screen_col(j, first_col);
      if (c == col || c >= cols())
        return x;
      x += col_width(c) + 1;
    }
}

void Jdb_table::draw(unsigned long first_row, unsigned long first_col, unsigned vis_rows)
{
  unsigned const vc = visible_cols(first_col);
  Jdb::cursor();
  for (unsigned i = 0; i < vis_rows; ++i)
    {
      Jdb::kernel_console()->poll_input();
      unsigned long const row = has_col_labels() && i == 0 ? 0 : first_row + i;
      unsigned used = 0;
      for (unsigned j = 0; j < vc; ++j)
        {
          unsigned long const col = screen_col(j, first_col);
          draw_entry(row, col);
          Jdb::printf("%c", col_sep(col));
          used += col_width(col) + 1;
        }
      // A table narrower than the screen erases only up to its own width, so that what stands to
      // its right is kept.
      if (width() >= Jdb::screen_width)
        Jdb::printf("\e[K\n");
      else
        Jdb::printf("\e[%luX\n", static_cast<unsigned long>(width() > used ? width() - used : 0));
    }
  // A table with fewer rows than the height would otherwise leave old text below it.
  for (unsigned i = vis_rows; i < height(); ++i)
    Jdb::printf("\e[K\n");
}

int Jdb_table::show(unsigned long r, unsigned long c)
{
  unsigned long const first_row = has_col_labels() ? 1 : 0;
  unsigned long const first_col = has_row_labels() ? 1 : 0;
  // The window's size and limits are taken once per run, while the cursor's limits are asked for
  // anew on each turn.
  unsigned const vis_rows = min(height(), rows());
  unsigned long const max_wr = rows() > vis_rows ? rows() - vis_rows : 0;
  unsigned long const vc0 = visible_cols(0);
  unsigned long const max_wc = cols() > vc0 ? cols() - vc0 : 0;

  unsigned long wr = min(r, max_wr), wc = min(c, max_wc);
  unsigned long old_wr = ~0UL, old_wc = ~0UL;
  bool redraw = true;

  for (;;)
    {
      // The cursor stays in the table and off the labels.
      r = min(max(r, first_row), rows() ? rows() - 1 : 0);
      c = min(max(c, first_col), cols() ? cols() - 1 : 0);

      // The window follows the cursor.
      if (r < wr + first_row)
        wr = r - first_row;
      else if (r > wr + vis_rows - 1)
        wr = r - vis_rows + 1;
      // With 24 visible rows and the window at 0, moving to row 30 gives 30 - 24 + 1 = 7, which
      // puts the cursor on the bottom line.
      wr = min(wr, max_wr);
      if (c < wc + first_col)
        wc = c - first_col;
      // Column widths may differ, so the window advances one column at a time until the cursor's
      // column fits.
      while (wc < max_wc && c >= wc + visible_cols(wc))
        ++wc;
      wc = min(wc, max_wc);

      if (redraw || wr != old_wr || wc != old_wc)
        {
          draw(wr, wc, vis_rows);
          old_wr = wr;
          old_wc = wc;
          redraw = false;
        }

      print_statline(r, c);
      unsigned const sy = r - wr + 1;
      unsigned const sx = cell_x(c, wc);
      Jdb::cursor(sy, sx);
      int const key = Jdb::getchar();

      // r and c go by reference, so the derived class may move the cursor itself; the next turn
      // clamps what it sets.
      switch (key_pressed(key, r, c))
        {
        case Handled:
          continue;
        case Redraw:
          redraw = true;
          continue;
        case Edit:
          if (edit_entry(r, c, sx, sy))
            {
              Jdb::cursor(sy, sx);
              draw_entry(r, c);
            }
          continue;
        case Exit:
          return 1;
        case Back:
          return 0;
        default:
          break;
        }

      switch (key)
        {
        case 'h':
        case Jdb::Key_left:
          if (c > first_col)
            --c;
          else if (r > first_row)
            {
              --r;
              c = cols() - 1;
            }
          break;
        case 'l':
        case Jdb::Key_right:
          if (c + 1 < cols())
            ++c;
          else if (r + 1 < rows())
            {
              ++r;
              c = first_col;
            }
          break;
        case 'k':
        case Jdb::Key_up:
          if (r > first_row)
            --r;
          break;
        case 'j':
        case Jdb::Key_down:
          if (r + 1 < rows())
            ++r;
          break;
        case 'K':
        case Jdb::Key_pgup:
          // Cursor and window move by the same amount, which keeps the cursor's screen line: with
          // 24 visible rows, row 50 in a window at 40 becomes row 26 in a window at 16.
          r = r > first_row + vis_rows ? r - vis_rows : first_row;
          wr = wr > vis_rows ? wr - vis_rows : 0;
          break;
        case 'J':
        case Jdb::Key_pgdn:
          r = min(r + vis_rows, rows() - 1);
          wr = min(wr + vis_rows, max_wr);
          break;
        case 'H':
        case Jdb::Key_home:
          r = first_row;
          c = first_col;
          wr = wc = 0;
          break;
        case 'L':
        case Jdb::Key_end:
          r = rows() - 1;
          c = cols() - 1;
          wr = max_wr;
          wc = max_wc;
          break;
        default:
          if (Jdb::ends_viewer(key))
            return 0;
          break;
        }
    }
}

void Jdb_table::print(unsigned long row, unsigned long col, unsigned long count)
{
  unsigned long const first_col = has_row_labels() ? 1 : 0;
  for (unsigned long i = 0; i < count && row + i < rows(); ++i)
    {
      unsigned long const r = row + i;
      if (has_row_labels())
        {
          draw_entry(r, 0);
          Jdb::printf("%c", col_sep(0));
        }
      for (unsigned long c = first_col; c < cols(); ++c)
        {
          // Cells before the starting column become blanks of the same width, so the first row
          // lines up with the next ones. Starting at column 3 with a label and cells 8 wide leaves
          // 18 blanks.
          if (i == 0 && c < col)
            Jdb::printf("%*s", int(col_width(c) + 1), "");
          else
            {
              draw_entry(r, c);
              Jdb::printf("%c", col_sep(c));
            }
        }
      Jdb::printf("\n");
    }
}
