// Unit tests: an interrupt translation service as far as the kernel uses
// it. Its registers keep what the architecture lets software keep; a write
// of the command queue's write register runs the queued commands at once
// (unless the reader is stalled), from the memory the queue's base register
// names: each is decoded by the architecture's field layout into a line of
// text and applied to the translations it keeps. A device mapped in a
// two-level device table needs its first-level entry to be valid.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <io_register_block.h>

#include "pmem_window.h"
#include "types.h"

struct Fake_its : Zv::Io_register_block
{
  Unsigned32 pidr2 = 0x3b;
  Unsigned32 ctlr = 0x80000000;              // quiescent
  // Physical, 12-byte translation entries, 16 event and device ID bits.
  Unsigned64 typer = 1 | 11 << 4 | 15 << 8 | 15 << 13;
  // Device table and collection table, 8-byte entries.
  Unsigned64 baser[8] = {Unsigned64(1) << 56 | Unsigned64(7) << 48,
                         Unsigned64(4) << 56 | Unsigned64(7) << 48};
  unsigned page_sizes = 7;                   // codes 0-2 taken: 4, 16, 64 KB
  bool indirect = true;                      // two-level tables supported
  int force_share = -1;                      // what shareability reads back as
  Unsigned64 cbaser = 0;
  Unsigned32 cwriter = 0, creadr = 0;
  bool stalled = false;                      // the reader does not move
  bool never_quiescent = false;

  std::vector<std::string> cmds;             // decoded, in order run
  std::vector<std::string> errors;
  std::map<Unsigned32, std::pair<Unsigned64, unsigned>> devices;   // ITT address, ID bits
  std::map<std::pair<Unsigned32, Unsigned32>, std::pair<Unsigned32, Unsigned32>> ites;  // intid, icid
  std::map<Unsigned32, Unsigned64> collections;                    // RDbase

  static constexpr Unsigned64 Ro = Unsigned64(0x1f) << 48 | Unsigned64(7) << 56;

  uint32_t read32(unsigned long r) const override
  {
    auto const half = [r](Unsigned64 v, unsigned long base) {
      return Unsigned32(r == base ? v : v >> 32);
    };
    if (r == 0x0)
      return ctlr;
    if (r == 0x8 || r == 0xc)
      return half(typer, 0x8);
    if (r == 0x80 || r == 0x84)
      return half(cbaser, 0x80);
    if (r == 0x88)
      return cwriter;
    if (r == 0x90)
      return creadr;
    if (r == 0x8c || r == 0x94)
      return 0;
    if (r >= 0x100 && r < 0x140)
      return half(baser[(r - 0x100) / 8], 0x100 + (r - 0x100) / 8 * 8);
    if (r == 0xffe8)
      return pidr2;
    ADD_FAILURE() << "ITS read of " << std::hex << r;
    return 0;
  }

  void write32(unsigned long r, uint32_t v) const override
  { const_cast<Fake_its *>(this)->write(r, v); }

  void write(unsigned long r, Unsigned32 v)
  {
    auto const set_half = [r](Unsigned64 &reg, unsigned long base, Unsigned32 v) {
      if (r == base)
        reg = (reg & ~Unsigned64(0xffffffff)) | v;
      else
        reg = (reg & 0xffffffff) | Unsigned64(v) << 32;
    };
    if (r == 0x0)
      {
        ctlr = (v & 1) | ((v & 1) || never_quiescent ? 0 : 0x80000000);
        return;
      }
    if (r == 0x80 || r == 0x84)
      {
        set_half(cbaser, 0x80, v);
        if (r == 0x84)
          {
            creadr = 0;
            shareability(&cbaser);
          }
        return;
      }
    if (r == 0x88)
      {
        cwriter = v & 0xfffe0;
        run();
        return;
      }
    if (r == 0x8c)
      return;
    if (r >= 0x100 && r < 0x140)
      {
        Unsigned64 &b = baser[(r - 0x100) / 8];
        Unsigned64 const ro = b & Ro;
        set_half(b, 0x100 + (r - 0x100) / 8 * 8, v);
        b = (b & ~Ro) | ro;
        if (r & 4)
          {
            if (!indirect)
              b &= ~(Unsigned64(1) << 62);
            shareability(&b);
          }
        else
          {
            // A page size it does not take reads as the next larger one.
            unsigned code = (b >> 8) & 3;
            while (code < 2 && !(page_sizes & (1U << code)))
              ++code;
            b = (b & ~Unsigned64(0x300)) | Unsigned64(code) << 8;
          }
        return;
      }
    ADD_FAILURE() << "ITS write of " << std::hex << r;
  }

  void shareability(Unsigned64 *reg)
  {
    if (force_share >= 0)
      *reg = (*reg & ~Unsigned64(0xc00)) | Unsigned64(force_share) << 10;
  }

  template<typename T>
  static T *mem(Unsigned64 phys)
  {
    Address const v = Pmem_window::phys_to_virt(Address(phys));
    EXPECT_NE(v, ~0UL) << "the ITS reads memory not in the kernel heap: " << phys;
    return reinterpret_cast<T *>(v);
  }

  // The first-level entry of a device in a two-level device table.
  bool device_entry_valid(Unsigned32 dev)
  {
    Unsigned64 const b = baser[0];
    if (!(b >> 62 & 1))
      return true;
    unsigned const code = (b >> 8) & 3;
    Unsigned64 const page = code == 0 ? 0x1000 : code == 1 ? 0x4000 : 0x10000;
    Unsigned64 const esize = ((b >> 48) & 0x1f) + 1;
    Unsigned64 const *l1 = mem<Unsigned64>(b & 0xfffffffff000ULL);
    return l1[dev / (page / esize)] >> 63;
  }

  void run()
  {
    if (stalled)
      return;
    while (creadr != cwriter)
      {
        Unsigned64 const *c = mem<Unsigned64>((cbaser & 0xffffffffff000ULL) + creadr);
        cmds.push_back(decode(c));
        creadr = (creadr + 32) % 0x10000;
      }
  }

  std::string decode(Unsigned64 const *c)
  {
    char b[160];
    Unsigned32 const dev = c[0] >> 32, ev = Unsigned32(c[1]);
    Unsigned32 const icid = c[2] & 0xffff;
    Unsigned64 const rd = (c[2] >> 16) & 0xfffffffffULL;
    switch (c[0] & 0xff)
      {
      case 0x08:
        if (!(c[2] >> 63))
          {
            devices.erase(dev);
            snprintf(b, sizeof b, "MAPD %u unmap", unsigned(dev));
            break;
          }
        if (!device_entry_valid(dev))
          errors.push_back("MAPD of a device without its second-level table");
        devices[dev] = {c[2] & 0xfffffffffff00ULL, unsigned(c[1] & 0x1f) + 1};
        snprintf(b, sizeof b, "MAPD %u bits=%u", unsigned(dev), unsigned(c[1] & 0x1f) + 1);
        break;
      case 0x09:
        collections[icid] = rd;
        snprintf(b, sizeof b, "MAPC %u rd=%llx%s", unsigned(icid), (unsigned long long)rd,
                 c[2] >> 63 ? "" : " unmap");
        break;
      case 0x0a:
        if (!devices.count(dev))
          errors.push_back("MAPTI of an unmapped device");
        else if (ev >> devices[dev].second)
          errors.push_back("MAPTI of an event beyond the device's table");
        if (!collections.count(icid))
          errors.push_back("MAPTI to an unmapped collection");
        ites[{dev, ev}] = {Unsigned32(c[1] >> 32), icid};
        snprintf(b, sizeof b, "MAPTI %u %u intid=%u icid=%u", unsigned(dev), unsigned(ev),
                 unsigned(c[1] >> 32), unsigned(icid));
        break;
      case 0x01:
        if (!ites.count({dev, ev}))
          errors.push_back("MOVI of an unmapped event");
        else
          ites[{dev, ev}].second = icid;
        snprintf(b, sizeof b, "MOVI %u %u icid=%u", unsigned(dev), unsigned(ev), unsigned(icid));
        break;
      case 0x0f:
        if (!ites.erase({dev, ev}))
          errors.push_back("DISCARD of an unmapped event");
        snprintf(b, sizeof b, "DISCARD %u %u", unsigned(dev), unsigned(ev));
        break;
      case 0x0c:
        snprintf(b, sizeof b, "INV %u %u", unsigned(dev), unsigned(ev));
        break;
      case 0x0d:
        snprintf(b, sizeof b, "INVALL %u", unsigned(icid));
        break;
      case 0x05:
        snprintf(b, sizeof b, "SYNC rd=%llx", (unsigned long long)rd);
        break;
      default:
        snprintf(b, sizeof b, "?? %llx", (unsigned long long)c[0]);
        errors.push_back(b);
      }
    return b;
  }

  // The commands run since the last call.
  std::vector<std::string> take()
  {
    std::vector<std::string> r;
    r.swap(cmds);
    return r;
  }

  uint8_t read8(unsigned long) const override { ADD_FAILURE(); return 0; }
  uint16_t read16(unsigned long) const override { ADD_FAILURE(); return 0; }
  void write8(unsigned long, uint8_t) const override { ADD_FAILURE(); }
  void write16(unsigned long, uint16_t) const override { ADD_FAILURE(); }
  unsigned long addr(unsigned long r) const override { return 0xed280000 + r; }
  void delay() const override {}
};
