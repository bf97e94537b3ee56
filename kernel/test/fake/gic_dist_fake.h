// Unit tests: the distributor registers that every GIC has at the same
// offsets: group, set- and clear-enable (a write of ones sets or clears
// those bits), priority bytes, two-bit trigger fields. Where the words of
// a version's private pins live is the version's: it refines the word
// accessors. Every write is logged. Fake_gic_regs makes register blocks
// of a version's fake.
#pragma once

#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <io_register_block.h>

#include "types.h"

struct Fake_gic_dist
{
  enum { Pins = 1024 };

  Unsigned32 enable[Pins / 32] = {};
  Unsigned32 group[Pins / 32] = {};
  Unsigned8 prio[Pins] = {};
  Unsigned32 cfg[Pins / 16] = {};
  std::vector<std::pair<unsigned long, Unsigned32>> dist_writes;

  virtual ~Fake_gic_dist() = default;
  virtual Unsigned32 &enable_word(unsigned i) { return enable[i]; }
  virtual Unsigned32 &group_word(unsigned i) { return group[i]; }
  virtual Unsigned8 &prio_byte(unsigned pin) { return prio[pin]; }
  virtual Unsigned32 &cfg_word(unsigned i) { return cfg[i]; }

  bool enabled(unsigned pin) { return enable_word(pin / 32) & (1U << (pin % 32)); }

  // The registers above; false for any other.
  bool common_read(unsigned long r, Unsigned32 *v)
  {
    if (r >= 0x080 && r < 0x100)
      *v = group_word((r - 0x080) / 4);
    else if (r >= 0x100 && r < 0x200)
      *v = enable_word((r & 0x7f) / 4);
    else if (r >= 0x400 && r < 0x800)
      {
        *v = 0;
        for (unsigned b = 0; b < 4; ++b)
          *v |= Unsigned32(prio_byte(r - 0x400 + b)) << (8 * b);
      }
    else if (r >= 0xc00 && r < 0xd00)
      *v = cfg_word((r - 0xc00) / 4);
    else
      return false;
    return true;
  }

  bool common_write(unsigned long r, Unsigned32 v)
  {
    if (r >= 0x080 && r < 0x100)
      group_word((r - 0x080) / 4) = v;
    else if (r >= 0x100 && r < 0x180)
      enable_word((r - 0x100) / 4) |= v;
    else if (r >= 0x180 && r < 0x200)
      enable_word((r - 0x180) / 4) &= ~v;
    else if (r >= 0x400 && r < 0x800)
      for (unsigned b = 0; b < 4; ++b)
        prio_byte(r - 0x400 + b) = v >> (8 * b);
    else if (r >= 0xc00 && r < 0xd00)
      cfg_word((r - 0xc00) / 4) = v;
    else
      return false;
    return true;
  }
};

// The distributor's register block of fake g (dist_read, dist_write,
// dist_read8, dist_write8), or that of its other frame (frame_...): the
// GICv2's CPU interface, the GICv3's redistributors. Registers appear at
// base + offset.
template<typename G>
struct Fake_gic_regs : Zv::Io_register_block
{
  Fake_gic_regs(G &g, bool dist, unsigned long base = 0) : g(g), dist(dist), base(base) {}

  uint8_t read8(unsigned long r) const override { return dist ? g.dist_read8(r) : g.frame_read8(r); }
  void write8(unsigned long r, uint8_t v) const override
  {
    if (dist)
      g.dist_write8(r, v);
    else
      g.frame_write8(r, v);
  }
  uint32_t read32(unsigned long r) const override { return dist ? g.dist_read(r) : g.frame_read(r); }
  void write32(unsigned long r, uint32_t v) const override
  {
    if (dist)
      g.dist_write(r, v);
    else
      g.frame_write(r, v);
  }
  uint16_t read16(unsigned long) const override { ADD_FAILURE(); return 0; }
  void write16(unsigned long, uint16_t) const override { ADD_FAILURE(); }
  unsigned long addr(unsigned long r) const override { return base + r; }
  void delay() const override {}

  G &g;
  bool dist;
  unsigned long base;
};
