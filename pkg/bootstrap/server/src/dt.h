// The flattened device tree that the board hands over, read through libfdt.
// All cells are read byte-wise: the boot loader runs with the MMU off.
#pragma once

#include <assert.h>
#include <stdint.h>

#include <libfdt.h>

class Dt
{
public:
  // What a node callback answers.
  enum Cb { Continue, Break };

  // A property read as a table of N-column elements, each column a given
  // number of cells wide.
  template<unsigned N>
  class Array_prop
  {
  public:
    Array_prop() = default;
    template<typename... C>
    Array_prop(fdt32_t const *prop, uint32_t len_cells, C... cells)
    : _prop(prop), _len(len_cells), _cells{static_cast<unsigned>(cells)...}
    {
      static_assert(sizeof...(C) == N, "one cell count per column");
      for (unsigned c : _cells)
        _elem_size += c;
    }

    bool is_valid() const { return _prop; }
    unsigned elements() const { return _elem_size ? _len / _elem_size : 0; }

    uint64_t get(unsigned element, unsigned cell) const
    {
      assert(cell < N);
      assert(element < elements());
      fdt32_t const *p = _prop + element * _elem_size;
      for (unsigned c = 0; c < cell; ++c)
        p += _cells[c];
      return read_value(p, _cells[cell]);
    }

  private:
    fdt32_t const *_prop = nullptr;
    uint32_t _len = 0;
    unsigned _cells[N] = {};
    unsigned _elem_size = 0;
  };

  // (address, size)
  using Reg_array_prop = Array_prop<2>;
  // (child address, parent address, length)
  using Range_array_prop = Array_prop<3>;

  class Node
  {
  public:
    Node() = default;
    Node(void const *tree, int offset) : _tree(tree), _off(offset) {}

    bool is_valid() const { return _tree && _off >= 0; }
    int offset() const { return _off; }
    bool is_root() const { return _off == 0; }
    Node parent_node() const
    { return is_valid() ? Node(_tree, fdt_parent_offset(_tree, _off)) : Node(); }

    // The node name with its unit address; "/" for the root, null when invalid.
    char const *get_name() const;

    // A property's data as T, its length in cells; null when absent.
    template<typename T = fdt32_t>
    T const *get_prop(char const *name, uint32_t *len_cells = nullptr) const
    {
      int len;
      void const *p = prop(name, &len);
      if (p && len_cells)
        *len_cells = len / sizeof(fdt32_t);
      return static_cast<T const *>(p);
    }

    bool has_prop(char const *name) const { return prop(name); }

    // Null when absent or not NUL-terminated within its length.
    char const *get_prop_str(char const *name) const;
    // The index of str in the string list prop, negative when not found.
    int stringlist_search(char const *name, char const *str) const
    { return is_valid() ? fdt_stringlist_search(_tree, _off, name, str) : -FDT_ERR_BADOFFSET; }

    // "status" absent, "ok" or "okay".
    bool is_enabled() const;
    // "device_type" is exactly type, its NUL included.
    bool check_device_type(char const *type) const;

    // This node's #address-cells and #size-cells, as its children's reg
    // uses them; negative libfdt errors when unusable.
    void get_addr_size_cells(int *addr_cells, int *size_cells) const;
    // This node's "reg", laid out by parent's cell counts.
    bool get_reg_array(Node parent, Reg_array_prop *reg) const;
    // Entry index of "reg", translated to a CPU address.
    bool get_reg_val(unsigned index, uint64_t *addr, uint64_t *size) const;
    // Maps [addr, addr + size] of bus's children through the "ranges" of
    // every bus up to the root; an empty "ranges" ends the walk.
    bool translate_reg(Node bus, uint64_t *addr, uint64_t *size) const;

    template<typename F>
    void for_each_subnode(F &&cb) const
    {
      if (!is_valid())
        return;
      int sub;
      fdt_for_each_subnode(sub, _tree, _off)
        if (cb(Node(_tree, sub)) == Break)
          return;
    }

    void warn(char const *fmt, ...) const __attribute__((format(printf, 2, 3)));

  private:
    // Null when absent, and on an invalid node, which has no tree to ask.
    void const *prop(char const *name, int *len = nullptr) const
    { return is_valid() ? fdt_getprop(_tree, _off, name, len) : nullptr; }

    void const *_tree = nullptr;
    int _off = -1;
  };

  // Address 0: no tree. A damaged one is warned about and forgotten.
  void init(unsigned long address);
  bool have_fdt() const { return _fdt; }
  void const *fdt() const { return _fdt; }
  // The tree's size in bytes (its header's totalsize); 0 without a tree.
  unsigned long size() const { return _fdt ? fdt_totalsize(_fdt) : 0; }

  // Stops the boot when there is no tree.
  void check_for_dt() const;

  // Invalid nodes when not found (or without a tree).
  Node node_by_path(char const *path) const;
  Node node_by_phandle(uint32_t phandle) const;
  // The first match from the start of the tree.
  Node node_by_compatible(char const *compatible) const;

  template<typename F>
  void for_each_compatible(char const *compatible, F &&cb) const
  {
    if (!_fdt)
      return;
    for (int off = fdt_node_offset_by_compatible(_fdt, -1, compatible); off >= 0;
         off = fdt_node_offset_by_compatible(_fdt, off, compatible))
      if (cb(Node(_fdt, off)) == Break)
        return;
  }

  // RAM from the memory nodes into ram; the reserved memory and the tree
  // itself into regions.
  void setup_memory() const;
  // Where spin-table CPUs wait for their entry address; all ones when none.
  uint64_t cpu_release_addr() const;

  void dump() const;
  static void warn(char const *fmt, ...) __attribute__((format(printf, 1, 2)));

  // Big-endian cells combined into 64 bits; of more than two cells only
  // the last two count.
  static uint64_t read_value(fdt32_t const *cells, unsigned num_cells);

private:
  void const *_fdt = nullptr;
};
