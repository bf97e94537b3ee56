// The kernel info page: one 4 KB page in the kernel image, filled by the
// boot loader and the kernel, read by every program.
#pragma once

#include <stdint.h>

namespace Zv { namespace Kip {

enum : uint32_t
{
  Magic = 0x4be6765a,             // "Zv\xe6K"
  Version = 0x87034444,
  Version_mask = 0xff00ffff,      // what a boot loader checks
  Version_family = 0x87004444,
};

// Fixed places inside the page beyond the header.
enum : unsigned
{
  Page_size = 0x1000,
  Mem_descs_offset = 0x210,
  Mem_descs_count = 64,
  Strings_offset = 0x410,
  Clock_us_code = 0x900,          // 16 bytes
  Clock_us_scale = 0x970,
  Clock_us_scale2 = 0x978,
  Clock_ns_code = 0x980,          // 32 bytes
  Clock_ns_scale = 0x9f0,
  Clock_ns_scale2 = 0x9f8,
  Thread_r1_word = 0x400,         // handed to every new user thread in r1
};

// Memory descriptor: word 0 the first byte with type, sub-type and the
// virtual flag in bits 0-9, word 1 the last byte with bits 0-9 set.
class Mem_desc
{
public:
  enum Mem_type : unsigned
  {
    Undefined = 0, Conventional = 1, Reserved = 2, Dedicated = 3,
    Shared = 4, Info = 13, Bootloader = 14, Arch = 15,
  };

  Mem_desc() = default;
  Mem_desc(uint32_t first, uint32_t last, Mem_type t, unsigned sub = 0, bool virt = false)
  : _l((first & ~0x3ffU) | (virt ? 0x200U : 0) | ((sub & 0xf) << 4) | (t & 0xf)),
    _h(last | 0x3ffU)
  {}

  uint32_t start() const { return _l & ~0x3ffU; }
  uint32_t end() const { return _h | 0x3ffU; }
  Mem_type type() const { return static_cast<Mem_type>(_l & 0xf); }
  unsigned sub_type() const { return (_l >> 4) & 0xf; }
  bool is_virtual() const { return _l & 0x200; }
  bool is_free() const { return type() == Undefined; }

  uint32_t raw_low() const { return _l; }
  uint32_t raw_high() const { return _h; }
  void set_type(Mem_type t) { _l = (_l & ~0xfU) | t; }

private:
  uint32_t _l = 0, _h = 0;
};
static_assert(sizeof(Mem_desc) == 8);

}}

struct zv_kip_platform_info_t
{
  char name[16];
  uint32_t is_mp;
  // MIDR, CTR, TCMTR, TLBTR, MPIDR, REVIDR, ID_PFR0-1, ID_DFR0, ID_AFR0,
  // ID_MMFR0-3, ID_ISAR0-5.
  uint32_t cpuinfo[20];
};
static_assert(sizeof(zv_kip_platform_info_t) == 100);

// The header of the page; what lies behind it is reached by offset.
struct zv_kernel_info_t
{
  uint32_t magic;                         // 0x000
  uint32_t version;                       // 0x004
  uint8_t offset_version_strings;         // 0x008: strings at 16 x this
  uint8_t fill0[3];
  uint8_t kip_sys_calls;                  // 0x00c
  uint8_t fill1[3];
  uint32_t scheduler_granularity;         // 0x010
  uint32_t fill2[3];
  uint32_t tessel0_esp, tessel0_eip;      // 0x020
  uint32_t fill3[2];
  uint32_t tessel1_esp, tessel1_eip;      // 0x030
  uint32_t fill4[2];
  uint32_t root_esp, root_eip;            // 0x040
  uint32_t fill5[3];
  uint32_t mem_info;                      // 0x054: offset << 16 | slots
  uint32_t fill6[18];
  uint64_t clock;                         // 0x0a0: microseconds
  uint32_t fill7[2];
  uint32_t frequency_cpu;                 // 0x0b0
  uint32_t frequency_bus;                 // 0x0b4
  uint32_t fill8[10];
  uint32_t user_ptr;                      // 0x0e0: boot information
  uint32_t vhw_offset;                    // 0x0e4
  uint32_t fill9[2];
  zv_kip_platform_info_t platform_info;   // 0x0f0
  uint32_t fill10;

  Zv::Kip::Mem_desc *mem_descs()
  { return reinterpret_cast<Zv::Kip::Mem_desc *>(reinterpret_cast<char *>(this) + (mem_info >> 16)); }
  unsigned num_mem_descs() const { return mem_info & 0xffff; }
  char const *version_string() const
  { return reinterpret_cast<char const *>(this) + 16 * offset_version_strings; }
};

static_assert(sizeof(zv_kernel_info_t) == 344);
static_assert(__builtin_offsetof(zv_kernel_info_t, tessel0_eip) == 0x24);
static_assert(__builtin_offsetof(zv_kernel_info_t, tessel1_eip) == 0x34);
static_assert(__builtin_offsetof(zv_kernel_info_t, root_esp) == 0x40);
static_assert(__builtin_offsetof(zv_kernel_info_t, root_eip) == 0x44);
static_assert(__builtin_offsetof(zv_kernel_info_t, mem_info) == 0x54);
static_assert(__builtin_offsetof(zv_kernel_info_t, clock) == 0xa0);
static_assert(__builtin_offsetof(zv_kernel_info_t, frequency_cpu) == 0xb0);
static_assert(__builtin_offsetof(zv_kernel_info_t, user_ptr) == 0xe0);
static_assert(__builtin_offsetof(zv_kernel_info_t, vhw_offset) == 0xe4);
static_assert(__builtin_offsetof(zv_kernel_info_t, platform_info) == 0xf0);
static_assert(__builtin_offsetof(zv_kernel_info_t, platform_info.is_mp) == 0x100);
static_assert(__builtin_offsetof(zv_kernel_info_t, platform_info.cpuinfo) == 0x104);
