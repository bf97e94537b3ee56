// Capability selectors with their operation bits, and the fixed slots of
// the first tasks.
#pragma once

#include <stdint.h>

// Packs a capability index and the operation of a system call into one 32-bit word. The index
// starts at bit 12, and the operation bits are or-ed into the low bits, which the fixed slot
// constants leave clear.
enum zv_syscall_flags_t : uint32_t
{
  ZV_SYSF_NONE = 0,
  ZV_SYSF_SEND = 1,
  ZV_SYSF_RECV = 2,
  ZV_SYSF_OPEN_WAIT = 4,
  ZV_SYSF_REPLY = 8,
  ZV_SYSF_CALL = ZV_SYSF_SEND | ZV_SYSF_RECV,
  ZV_SYSF_WAIT = ZV_SYSF_OPEN_WAIT | ZV_SYSF_RECV,
  ZV_SYSF_SEND_AND_WAIT = ZV_SYSF_OPEN_WAIT | ZV_SYSF_CALL,
  ZV_SYSF_REPLY_AND_WAIT = ZV_SYSF_REPLY | ZV_SYSF_SEND_AND_WAIT,
};

enum zv_cap_consts_t : uint32_t
{
  ZV_CAP_SHIFT = 12,
  ZV_INVALID_CAP_BIT = 0x800,
  // This is 0xfffff800: bit 11 is set and the index reads 0xfffff, beyond ZV_CAP_INDEX_LIMIT,
  // while bits 0-3 stay free for operation flags.
  ZV_INVALID_CAP = ~0U << 11,     // -2048
  ZV_CAP_INDEX_LIMIT = 0x40000,
};

enum zv_default_caps_t : uint32_t
{
  ZV_BASE_TASK_CAP = 0x1000,
  ZV_BASE_FACTORY_CAP = 0x2000,
  ZV_BASE_THREAD_CAP = 0x3000,
  ZV_BASE_PAGER_CAP = 0x4000,
  ZV_BASE_LOG_CAP = 0x5000,
  ZV_BASE_ICU_CAP = 0x6000,
  ZV_BASE_SCHEDULER_CAP = 0x7000,
  ZV_BASE_IOMMU_CAP = 0x8000,
  ZV_BASE_DEBUGGER_CAP = 0xa000,
  ZV_BASE_ARM_SMCCC_CAP = 0xb000,
};

class Cap_selector
{
public:
  constexpr explicit Cap_selector(uint32_t raw) : _raw(raw) {}

  constexpr uint32_t index() const { return _raw >> ZV_CAP_SHIFT; }
  // One bit per basic flag: 0x3003 gives index 3 and op 3, which is ZV_SYSF_CALL.
  constexpr uint32_t op() const { return _raw & 0xf; }
  constexpr bool is_reply() const { return _raw & ZV_SYSF_REPLY; }
  constexpr bool is_self() const { return _raw & ZV_INVALID_CAP_BIT; }
  // Indices of 0x40000 and above name no capability.
  constexpr bool index_valid() const { return _raw < (ZV_CAP_INDEX_LIMIT << ZV_CAP_SHIFT); }
  constexpr uint32_t raw() const { return _raw; }

private:
  uint32_t _raw;
};
