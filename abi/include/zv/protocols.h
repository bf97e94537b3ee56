// Protocol labels: the label of a request's message tag selects the
// protocol. The kernel's protocols are negative; user-level ones start at
// 0x4000.
#pragma once

enum Zv_protocol : long
{
  ZV_PROTO_IRQ = -1,
  ZV_PROTO_PAGE_FAULT = -2,
  ZV_PROTO_PREEMPTION = -3,
  ZV_PROTO_SYS_EXCEPTION = -4,
  ZV_PROTO_EXCEPTION = -5,
  ZV_PROTO_TESSEL = -6,
  ZV_PROTO_IO_PAGE_FAULT = -8,
  ZV_PROTO_CAP_FAULT = -9,
  ZV_PROTO_KOBJECT = -10,
  ZV_PROTO_TASK = -11,
  ZV_PROTO_THREAD = -12,
  ZV_PROTO_LOG = -13,
  ZV_PROTO_SCHEDULER = -14,
  ZV_PROTO_FACTORY = -15,
  ZV_PROTO_VM = -16,
  ZV_PROTO_DMA_SPACE = -17,
  ZV_PROTO_IRQ_SENDER = -18,
  ZV_PROTO_IRQ_MUX = -19,
  ZV_PROTO_SEMAPHORE = -20,
  ZV_PROTO_META = -21,
  ZV_PROTO_IOMMU = -22,
  ZV_PROTO_DEBUGGER = -23,
  ZV_PROTO_SMCCC = -24,
  ZV_PROTO_KERNEL_FIRST = ZV_PROTO_SMCCC,
  ZV_PROTO_DEBUG = -32768,        // a server object's debug dump

  ZV_PROTO_DATASPACE = 0x4000,
  ZV_PROTO_NAMESPACE = 0x4001,
  ZV_PROTO_PARENT = 0x4002,
  ZV_PROTO_GOOS = 0x4003,
  ZV_PROTO_MEM_ALLOC = 0x4004,
  ZV_PROTO_RM = 0x4005,
  ZV_PROTO_EVENT = 0x4006,
  ZV_PROTO_INHERIT = 0x4007,
  ZV_PROTO_DMA_SPACE_USER = 0x4008,
  ZV_PROTO_MMIO_SPACE = 0x4009,
  ZV_PROTO_USER_LAST = ZV_PROTO_MMIO_SPACE,
};

// The short name of a protocol (the debugger's IPC display); null for a
// label without one.
constexpr char const *zv_protocol_name(long label)
{
  constexpr char const *kernel[] = {
    "Kirq", "Kpf", "Kpreempt", "Ksysexc", "Kexc", "Ktessel", nullptr, "Kiopf",
    "Kcapfault", "Kobj", "Ktask", "Kthread", "Klog", "Ksched", "Kfactory", "Kvm",
    "Kdmaspc", "Kirqsnd", "Kirqmux", "Ksem", "Kmeta", "Kiommu", "Kdbg", "Ksmc",
  };
  constexpr char const *user[] = {
    "ds", "name", "parent", "goos", "ma", "rm", "ev", "inh", "dmaspc", "mmiospc",
  };
  static_assert(sizeof(kernel) / sizeof(kernel[0]) == -ZV_PROTO_KERNEL_FIRST);
  static_assert(sizeof(user) / sizeof(user[0]) == ZV_PROTO_USER_LAST - ZV_PROTO_DATASPACE + 1);
  if (label < 0 && label >= ZV_PROTO_KERNEL_FIRST)
    return kernel[-label - 1];
  if (label >= ZV_PROTO_DATASPACE && label <= ZV_PROTO_USER_LAST)
    return user[label - ZV_PROTO_DATASPACE];
  return nullptr;
}
