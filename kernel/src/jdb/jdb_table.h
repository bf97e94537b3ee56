// The table viewer: a grid of cells with a cursor, optional label row and
// column that stay on screen while the table scrolls, and cell editing.
// The viewer that derives from it draws the cells and handles its keys.
#pragma once

class Jdb_table
{
public:
  // What key_pressed answers.
  enum Key_result
  {
    Nothing = 0,                 // the table's own keys apply
    Handled = 1,
    Redraw = 2,
    Edit = 3,                    // edit the cursor's cell
    Exit = 4,                    // show answers 1
    Back = 5,                    // show answers 0
  };

  explicit Jdb_table(unsigned reserved_lines = 0) : _reserved(reserved_lines) {}

  virtual unsigned col_width(unsigned col) const = 0;
  virtual unsigned long cols() const = 0;
  virtual unsigned long rows() const = 0;
  virtual char col_sep(unsigned col) const { return col ? ' ' : ':'; }
  // Draws one cell at the cursor's position.
  virtual void draw_entry(unsigned long row, unsigned long col) = 0;
  virtual unsigned key_pressed(int key, unsigned long &row, unsigned long &col) = 0;
  virtual void print_statline(unsigned long row, unsigned long col) = 0;
  virtual bool has_row_labels() const { return true; }
  virtual bool has_col_labels() const { return false; }
  virtual unsigned width() const;
  virtual unsigned height() const;
  // True when the cell was changed.
  virtual bool edit_entry(unsigned long, unsigned long, unsigned, unsigned) { return false; }
  virtual ~Jdb_table() = default;

  // Runs the viewer with the cursor at (row, col): 1 when the table asked
  // to leave with Exit, else 0.
  int show(unsigned long row, unsigned long col);
  // The table as text without screen control (for a report): count rows
  // from row on, the first from column col, each with its label.
  void print(unsigned long row, unsigned long col, unsigned long count);

private:
  // How many columns fit from the window's first column on.
  unsigned visible_cols(unsigned long first_col) const;
  unsigned long screen_col(unsigned j, unsigned long first_col) const;
  unsigned cell_x(unsigned long col, unsigned long first_col) const;
  void draw(unsigned long first_row, unsigned long first_col, unsigned vis_rows);

  unsigned _reserved;
};
