// Long-descriptor (LPAE) translation tables with 32-bit input addresses:
// a 4-entry level 1 (1 GB each), 512-entry levels 2 (2 MB) and 3 (4 KB).
// The walk is shared by the stage-2 tables of user spaces and the
// kernel's HYP stage-1 table; their attribute fields differ.
#pragma once

#include "page_attr.h"
#include "types.h"

namespace Lpae {

typedef Unsigned64 Pte;

enum : Unsigned64
{
  Valid = 1,
  Type_mask = 3,
  Block = 1,                     // levels 1 and 2
  Table = 3,                     // levels 1 and 2
  Page = 3,                      // level 3
  Af = 0x400,                    // access flag
  Sh_inner = 0x300,
  Xn = 1ULL << 54,
  Table_addr_mask = 0xfffff000,
};

enum : unsigned { First_level = 1, Last_level = 3, L1_entries = 4, Entries = 512 };

// Page order (log2 of the entry's size) of a level: 30, 21, 12.
constexpr unsigned order(unsigned level) { return 39 - 9 * level; }

// The level whose entries are the largest not above the order.
constexpr unsigned level_for(unsigned order)
{ return order >= 30 ? 1 : order >= 21 ? 2 : 3; }

constexpr unsigned index(Address va, unsigned level)
{ return level == 1 ? va >> 30 : (va >> order(level)) & (Entries - 1); }

constexpr Address size_mask(unsigned level) { return (Address(1) << order(level)) - 1; }

constexpr bool is_valid(Pte e) { return e & Valid; }
constexpr bool is_table(Pte e, unsigned level)
{ return level < Last_level && (e & Type_mask) == Table; }

// Output address of a block or page, of a table descriptor's next table.
constexpr Address out_addr(Pte e, unsigned level) { return Address(e) & ~size_mask(level); }
constexpr Address table_addr(Pte e) { return Address(e) & Table_addr_mask; }

constexpr Pte table(Address phys) { return (phys & Table_addr_mask) | Table; }
constexpr Pte leaf_type(unsigned level) { return (level == Last_level ? Page : Block) | Af; }

// Stage 2: HAP read and write, MemAttr in bits 2-5 (device nGnRnE,
// normal non-cacheable, normal write-back inner and outer), always inner
// shareable; execute-never unless X.
namespace S2 {

enum : Unsigned64
{
  Memattr_device = 0x0,
  Memattr_uncached = 5 << 2,
  Memattr_cached = 15 << 2,
  Memattr_mask = 15 << 2,
  Hap_r = 0x40,
  Hap_w = 0x80,
};

constexpr Pte attribs(Unsigned8 rights, Unsigned8 type)
{
  Pte a = Sh_inner;
  a |= type == Page_attr::Device ? Memattr_device
       : type == Page_attr::Uncached ? Memattr_uncached : Memattr_cached;
  if (rights & (Page_attr::R | Page_attr::X))
    a |= Hap_r;
  if (rights & Page_attr::W)
    a |= Hap_w;
  if (!(rights & Page_attr::X))
    a |= Xn;
  return a;
}

constexpr Pte leaf(Address phys, unsigned level, Unsigned8 rights, Unsigned8 type)
{ return (phys & ~size_mask(level)) | leaf_type(level) | attribs(rights, type); }

// Every entry reads as a user page; R and X cannot be told apart.
constexpr Unsigned8 rights(Pte e)
{
  Unsigned8 r = Page_attr::U;
  if (e & Hap_r)
    r |= Page_attr::R;
  if (e & Hap_w)
    r |= Page_attr::W;
  if (!(e & Xn))
    r |= Page_attr::X;
  return r;
}

constexpr Unsigned8 type(Pte e)
{
  switch (e & Memattr_mask)
    {
    case Memattr_device: return Page_attr::Device;
    case Memattr_uncached: return Page_attr::Uncached;
    default: return Page_attr::Cached;
    }
}

}

// HYP stage 1: AttrIndx into HMAIR0 (0xff4400), AP[1] as the kernel sets
// it on some pages, always inner shareable with the access flag.
namespace Hyp {

enum Mem : unsigned { Device = 0, Uncached = 1, Normal = 2 };
enum : Unsigned64 { Ap1 = 0x40 };

constexpr Pte attribs(Mem m, bool ap1 = false, bool xn = false)
{ return (Pte(m) << 2) | (ap1 ? Pte(Ap1) : 0) | Sh_inner | Af | (xn ? Pte(Xn) : 0); }

constexpr Pte leaf(Address phys, unsigned level, Mem m, bool ap1 = false, bool xn = false)
{ return (phys & ~size_mask(level)) | (level == Last_level ? Page : Block) | attribs(m, ap1, xn); }

}

}

// Walks over any table of the format. Tables are reached through the
// caller's translation of physical to kernel addresses.
class Lpae_table
{
public:
  struct Walk
  {
    Lpae::Pte *e;                // the entry at which the walk stopped
    unsigned level;
    unsigned order() const { return Lpae::order(level); }
  };

  // Down from the level-1 table while entries are table descriptors, at
  // most to `stop`.
  template<typename P2v>
  static Walk walk(Lpae::Pte *l1, Address va, unsigned stop, P2v phys_to_virt)
  {
    Lpae::Pte *t = l1;
    for (unsigned level = Lpae::First_level;; ++level)
      {
        Lpae::Pte *e = &t[Lpae::index(va, level)];
        Lpae::Pte v = __atomic_load_n(e, __ATOMIC_RELAXED);
        if (level >= stop || !Lpae::is_table(v, level))
          return Walk{e, level};
        t = reinterpret_cast<Lpae::Pte *>(phys_to_virt(Lpae::table_addr(v)));
      }
  }

  // The physical address that va translates to, or all-ones.
  template<typename P2v>
  static Address virt_to_phys(Lpae::Pte const *l1, Address va, P2v phys_to_virt)
  {
    Walk w = walk(const_cast<Lpae::Pte *>(l1), va, Lpae::Last_level, phys_to_virt);
    Lpae::Pte v = __atomic_load_n(w.e, __ATOMIC_RELAXED);
    if (!Lpae::is_valid(v))
      return Invalid_address;
    return Lpae::out_addr(v, w.level) | (va & Lpae::size_mask(w.level));
  }
};
