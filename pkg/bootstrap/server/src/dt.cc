/*
 * Reads the device tree in place through libfdt and turns it into nodes, strings, CPU addresses
 * and entries of ram and regions. init must accept a tree first; without one, lookups answer
 * invalid nodes, on which property queries find nothing. Addresses take one path: get_reg_array
 * splits "reg" by the parent's cell counts, and translate_reg carries an entry up through the
 * buses to the root. setup_memory applies that path to whole nodes through for_each_reg,
 * get_reg_val to a single entry.
 */
#include "dt.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "region.h"
#include "support.h"

namespace {

// Calls f(address, size) for every non-empty reg entry of n that
// translates to a CPU address.
template<typename F>
void for_each_reg(Dt::Node n, F &&f)
{
  Dt::Node parent = n.parent_node();
  Dt::Reg_array_prop reg;
  if (!n.get_reg_array(parent, &reg))
    return;
  for (unsigned i = 0; i < reg.elements(); ++i)
    {
      uint64_t addr = reg.get(i, 0);
      // The end is taken as addr + (size - 1), so a region reaching the very last address is still
      // accepted, while one byte more wraps to 0 and is skipped.
      uint64_t size = reg.get(i, 1);
      // A region cannot be empty or wrap around.
      if (size == 0 || addr + (size - 1) < addr)
        continue;
      if (n.translate_reg(parent, &addr, &size))
        f(addr, size);
    }
}

}

uint64_t Dt::read_value(fdt32_t const *cells, unsigned num_cells)
{
  if (num_cells > 2)
    warn("Cell size %zu larger than provided storage type %zu!\n",
         num_cells * sizeof(fdt32_t), sizeof(uint64_t));
  uint64_t v = 0;
  for (unsigned i = 0; i < num_cells; ++i)
    v = (v << 32) | fdt32_ld(&cells[i]);
  return v;
}

void Dt::init(unsigned long address)
{
  // Cleared first, so a tree that fails the check does not leave an earlier one in use.
  _fdt = nullptr;
  if (!address)
    return;
  void const *fdt = reinterpret_cast<void const *>(address);
  int r = fdt_check_header(fdt);
  if (r < 0)
    {
      warn("FDT sanity check failed: %s (%d)\n", fdt_strerror(r), r);
      return;
    }
  _fdt = fdt;
}

void Dt::check_for_dt() const
{
  if (!_fdt)
    panic("This platform needs a device tree, please provide one.");
}

Dt::Node Dt::node_by_path(char const *path) const
{
  if (!_fdt)
    return Node();
  return Node(_fdt, fdt_path_offset(_fdt, path));
}

Dt::Node Dt::node_by_phandle(uint32_t phandle) const
{
  if (!_fdt)
    return Node();
  return Node(_fdt, fdt_node_offset_by_phandle(_fdt, phandle));
}

Dt::Node Dt::node_by_compatible(char const *compatible) const
{
  if (!_fdt)
    return Node();
  return Node(_fdt, fdt_node_offset_by_compatible(_fdt, -1, compatible));
}

void Dt::setup_memory() const
{
  if (!_fdt)
    return;

  // An array, so that sizeof counts the NUL: the value must be exactly these 7 bytes, and
  // "memoryx" does not match.
  static char const memory[] = "memory";
  for (int off = fdt_node_offset_by_prop_value(_fdt, -1, "device_type", memory, sizeof(memory));
       off >= 0;
       off = fdt_node_offset_by_prop_value(_fdt, off, "device_type", memory, sizeof(memory)))
    {
      Node n(_fdt, off);
      if (!n.is_enabled())
        continue;
      for_each_reg(n, [](uint64_t addr, uint64_t size) {
        Region r = Region::start_size(addr, size, ".ram", Region::Ram);
        // Trees often describe the same bank twice.
        Region *o = ram.find(r);
        if (o && o->type() == r.type())
          return;
        ram.add(r);
      });
    }

  // Without this node the lookup is invalid and the walk does nothing. The regions keep the name's
  // pointer into the tree, which must therefore stay in place.
  node_by_path("/reserved-memory").for_each_subnode([](Node n) {
    char const *name = n.get_name();
    if (!name || !*name)
      name = ".reserved";
    for_each_reg(n, [name](uint64_t addr, uint64_t size) {
      regions.add(Region::start_size(addr, size, name, Region::Arch));
    });
    return Continue;
  });

  regions.add(Region::start_size(reinterpret_cast<unsigned long>(_fdt), size(), ".dtb",
                                 Region::Root));
}

uint64_t Dt::cpu_release_addr() const
{
  uint64_t addr = ~0ULL;
  bool found = false;
  node_by_path("/cpus").for_each_subnode([&](Node cpu) {
    if (!cpu.check_device_type("cpu"))
      return Continue;
    // The first CPU without spin-table ends the walk; an address found before it is kept.
    if (cpu.stringlist_search("enable-method", "spin-table") < 0)
      return Break;
    uint32_t len;
    fdt32_t const *p = cpu.get_prop<fdt32_t>("cpu-release-addr", &len);
    // The first release address found becomes the reference. From then on a CPU with another
    // address, or with none, causes the warning and ends the walk.
    if (!found)
      {
        if (p)
          {
            addr = read_value(p, len);
            found = true;
          }
        return Continue;
      }
    if (p && read_value(p, len) == addr)
      return Continue;
    warn("Sorry: Target uses core-specific CPU release addresses, "
         "but only one currently supported.\n");
    return Break;
  });
  return addr;
}

void Dt::dump() const
{
  if (!_fdt)
    return;
  warn("Dumping device tree:\n");
  unsigned char const *b = static_cast<unsigned char const *>(_fdt);
  for (unsigned long i = 0, n = size(); i < n; ++i)
    printf("%02x ", b[i]);
  putchar('\n');
}

void Dt::warn(char const *fmt, ...)
{
  printf("DT: ");
  va_list args;
  va_start(args, fmt);
  vprintf(fmt, args);
  va_end(args);
}

char const *Dt::Node::get_name() const
{
  if (!is_valid())
    return nullptr;
  if (is_root())
    return "/";
  return fdt_get_name(_tree, _off, nullptr);
}

char const *Dt::Node::get_prop_str(char const *name) const
{
  int len;
  char const *p = static_cast<char const *>(prop(name, &len));
  if (!p)
    return nullptr;
  // An empty property has no NUL either and is refused.
  if (!memchr(p, 0, len))
    {
      warn("Property '%s' does not hold a valid string.\n", name);
      return nullptr;
    }
  return p;
}

bool Dt::Node::is_enabled() const
{
  if (!has_prop("status"))
    return true;
  // A malformed status gives null here and so counts as disabled.
  char const *s = get_prop_str("status");
  return s && (!strcmp(s, "ok") || !strcmp(s, "okay"));
}

bool Dt::Node::check_device_type(char const *type) const
{
  int len;
  void const *p = prop("device_type", &len);
  return p && static_cast<size_t>(len) == strlen(type) + 1 && !memcmp(p, type, len);
}

void Dt::Node::get_addr_size_cells(int *addr_cells, int *size_cells) const
{
  *addr_cells = is_valid() ? fdt_address_cells(_tree, _off) : -FDT_ERR_BADOFFSET;
  *size_cells = is_valid() ? fdt_size_cells(_tree, _off) : -FDT_ERR_BADOFFSET;
}

bool Dt::Node::get_reg_array(Node parent, Reg_array_prop *reg) const
{
  if (!is_valid())
    return false;
  int ac, sc;
  parent.get_addr_size_cells(&ac, &sc);
  // At most two cells fit into 64 bits, and a sum of 0 would make the remainder below divide by
  // zero. A size of 0 cells alone is allowed and reads as size 0.
  if (ac < 0 || ac > 2 || sc < 0 || sc > 2 || ac + sc == 0)
    {
      warn("Unsupported value for address/size cells: %d/%d\n", ac, sc);
      return false;
    }
  int len;
  fdt32_t const *p = static_cast<fdt32_t const *>(prop("reg", &len));
  if (!p || len % ((ac + sc) * sizeof(fdt32_t)))
    return false;
  *reg = Reg_array_prop(p, len / sizeof(fdt32_t), ac, sc);
  return true;
}

bool Dt::Node::get_reg_val(unsigned index, uint64_t *addr, uint64_t *size) const
{
  Node parent = parent_node();
  Reg_array_prop reg;
  if (!get_reg_array(parent, &reg) || index >= reg.elements())
    return false;
  // Works on copies, so the caller's values stay as they were if the translation fails.
  uint64_t a = reg.get(index, 0);
  uint64_t s = reg.get(index, 1);
  if (!translate_reg(parent, &a, &s))
    return false;
  *addr = a;
  *size = s;
  return true;
}

bool Dt::Node::translate_reg(Node bus, uint64_t *addr, uint64_t *size) const
{
  uint64_t a = *addr;
  // Each round carries the address from the space of bus's children into that of bus's parent. An
  // invalid node is not the root, so the check inside ends a broken chain.
  for (; !bus.is_root(); bus = bus.parent_node())
    {
      if (!bus.is_valid())
        return false;
      Node parent = bus.parent_node();
      int child_ac, child_sc, parent_ac, parent_sc;
      bus.get_addr_size_cells(&child_ac, &child_sc);
      parent.get_addr_size_cells(&parent_ac, &parent_sc);
      if (child_ac < 0 || child_sc < 0 || parent_ac < 0)
        return false;

      int len;
      fdt32_t const *p = static_cast<fdt32_t const *>(bus.prop("ranges", &len));
      if (!p)
        return false;
      // An empty "ranges" maps one to one.
      if (len == 0)
        break;
      unsigned triple = (child_ac + parent_ac + child_sc) * sizeof(fdt32_t);
      if (len % triple)
        {
          bus.warn("Unexpected ranges property size.\n");
          return false;
        }

      Range_array_prop ranges(p, len / sizeof(fdt32_t), child_ac, parent_ac, child_sc);
      unsigned i = 0;
      // The first window that holds the whole range wins. For 0xff0 with size 0x20 and a window of
      // 0x1000 bytes at 0, only 0x10 bytes are left, so it does not fit.
      for (; i < ranges.elements(); ++i)
        {
          uint64_t child = ranges.get(i, 0);
          uint64_t length = ranges.get(i, 2);
          // [a, a + size] within [child, child + length], without overflow.
          if (a >= child && a - child <= length && *size <= length - (a - child))
            break;
        }
      if (i == ranges.elements())
        return false;
      // For a at 0x1800 and a window that maps 0x1000 to 0x100000000 this gives 0x100000800. The
      // size never changes.
      a = a - ranges.get(i, 0) + ranges.get(i, 1);
    }
  *addr = a;
  return true;
}

void Dt::Node::warn(char const *fmt, ...) const
{
  if (char const *name = get_name())
    printf("DT[%s]: ", name);
  else
    printf("DT[@%d]: ", _off);
  va_list args;
  va_start(args, fmt);
  vprintf(fmt, args);
  va_end(args);
}
