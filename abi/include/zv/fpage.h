// Flexpages and map items: how memory and capabilities are named in IPC.
#pragma once

#include <stdint.h>

// Encodes a region in one word: rights in bits 0-3, type in bits 4-5, the log2 of the size in bits
// 6-11, address or capability index from bit 12 up. Zv_fpage's static functions put the parts in
// place, and its accessors take them out with the same masks.
enum Zv_fpage_consts : uint32_t
{
  ZV_FPAGE_RIGHTS_SHIFT = 0,
  ZV_FPAGE_RIGHTS_BITS = 4,
  ZV_FPAGE_RIGHTS_MASK = 15,
  ZV_FPAGE_TYPE_SHIFT = 4,
  ZV_FPAGE_TYPE_MASK = 48,
  ZV_FPAGE_SIZE_SHIFT = 6,
  ZV_FPAGE_SIZE_MASK = 4032,
  ZV_FPAGE_ADDR_SHIFT = 12,
  ZV_FPAGE_ADDR_MASK = 0xfffff000,
};

enum Zv_fpage_rights : uint32_t
{
  ZV_FPAGE_X = 1, ZV_FPAGE_W = 2, ZV_FPAGE_RO = 4,
  ZV_FPAGE_RX = 5, ZV_FPAGE_RW = 6, ZV_FPAGE_RWX = 7,
  ZV_FPAGE_RIGHTS_ALL = 15,
};

// These share the four rights bits with memory flexpages but differ in meaning: bit 0 is W here
// and X there, so the type must be known first.
enum Zv_cap_fpage_rights : uint32_t
{
  ZV_CAP_FPAGE_W = 1, ZV_CAP_FPAGE_S = 2, ZV_CAP_FPAGE_R = 4, ZV_CAP_FPAGE_D = 8,
  ZV_CAP_FPAGE_RW = 5, ZV_CAP_FPAGE_RS = 6, ZV_CAP_FPAGE_RWS = 7,
  ZV_CAP_FPAGE_RWD = 13, ZV_CAP_FPAGE_RSD = 14, ZV_CAP_FPAGE_RWSD = 15,
};

enum zv_msg_item_consts_t : uint32_t
{
  ZV_ITEM_CONT = 1,
  ZV_MAP_ITEM_MAP = 0,
  ZV_MAP_ITEM_GRANT = 2,
  ZV_ITEM_MAP = 8,
  ZV_RCV_ITEM_SINGLE_CAP = 10,
  ZV_FPAGE_CONTROL_OFFSET_SHIFT = 12,
  ZV_FPAGE_CONTROL_MASK = 0xfffff000,
};

// Control bits of object map items.
enum Zv_obj_fpage_ctl : uint32_t
{
  ZV_FPAGE_C_REF_CNT = 0,
  ZV_FPAGE_C_NO_REF_CNT = 0x10,
  ZV_FPAGE_C_OBJ_RIGHT1 = 0x20,
  ZV_FPAGE_C_IPCGATE_SVR = 0x20,
  ZV_FPAGE_C_OBJ_RIGHT2 = 0x40,
  ZV_FPAGE_C_OBJ_RIGHT3 = 0x80,
  ZV_FPAGE_C_OBJ_RIGHTS = 0xe0,
};

class Zv_fpage
{
public:
  enum Type : unsigned { Special = 0, Memory = 1, Io = 2, Obj = 3 };
  // All six size bits set (order 63) with type Special.
  enum : uint32_t { Whole_space = 0xfc0 };

  constexpr Zv_fpage() = default;
  constexpr explicit Zv_fpage(uint32_t raw) : _raw(raw) {}

  // Address, order and rights are masked, not checked: address bits 0-11 are dropped. For Memory,
  // 0x12345000, order 12 and rights 7 the word is 0x12345317.
  static constexpr Zv_fpage make(Type t, uint32_t addr, unsigned order, unsigned rights)
  {
    return Zv_fpage((addr & ZV_FPAGE_ADDR_MASK) | ((order << ZV_FPAGE_SIZE_SHIFT) & ZV_FPAGE_SIZE_MASK)
                    | (t << ZV_FPAGE_TYPE_SHIFT) | (rights & ZV_FPAGE_RIGHTS_MASK));
  }
  static constexpr Zv_fpage mem(uint32_t addr, unsigned order, unsigned rights = 0)
  { return make(Memory, addr, order, rights); }
  // Takes a slot index, not a selector: index 3 becomes 0x3000 in the address field.
  static constexpr Zv_fpage obj(uint32_t index, unsigned order, unsigned rights = 0)
  { return make(Obj, index << ZV_FPAGE_ADDR_SHIFT, order, rights); }
  static constexpr Zv_fpage all(unsigned rights = 0)
  { return Zv_fpage(Whole_space | (rights & ZV_FPAGE_RIGHTS_MASK)); }

  constexpr unsigned rights() const { return _raw & ZV_FPAGE_RIGHTS_MASK; }
  constexpr Type type() const { return static_cast<Type>((_raw & ZV_FPAGE_TYPE_MASK) >> ZV_FPAGE_TYPE_SHIFT); }
  constexpr unsigned order() const { return (_raw & ZV_FPAGE_SIZE_MASK) >> ZV_FPAGE_SIZE_SHIFT; }
  constexpr uint32_t address() const { return _raw & ZV_FPAGE_ADDR_MASK; }
  // Compares only size and type, so all() matches whatever rights it was given.
  constexpr bool is_all_spaces() const { return (_raw & (ZV_FPAGE_SIZE_MASK | ZV_FPAGE_TYPE_MASK)) == Whole_space; }
  constexpr uint32_t raw() const { return _raw; }

private:
  uint32_t _raw = 0;
};
