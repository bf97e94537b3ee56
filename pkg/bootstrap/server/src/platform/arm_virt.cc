// The QEMU "virt" board.

#include <libfdt.h>
#include <string.h>

#include "fw_cfg.h"
#include "init_kip.h"
#include "io_register_block.h"
#include "platform_dt_arm.h"
#include "ramfb.h"
#include "startup.h"
#include "stdio_uart.h"
#include "support.h"
#include "uart_pl011.h"

extern "C" char _start_of_image[];

namespace {

enum : unsigned long
{
  Ram_base = 0x40000000,
  Uart_base = 0x09000000,
  Uart_irq = 33,
  Uart_clock = 23990400,
  Psci_system_reset = 0x84000009,
};

class Platform_arm_virt : public Platform_dt_arm
{
public:
  // Accepts any machine, so a board registered behind this one is not reached by a search that
  // takes the first match.
  bool probe() override { return true; }

  void init() override
  {
    using namespace Zv_kernel_options;
    kuart = Uart{};
    kuart.base_address = Uart_base;
    kuart.access_type = Uart_type_mmio;
    kuart.reg_shift = 0;
    kuart.irqno = Uart_irq;
    kuart.baud = 115200;
    kuart.base_baud = Uart_clock;
    kuart_flags |= F_uart_baud | F_uart_base | F_uart_irq;

    // Static, since the console goes on using both objects after init returns; they are
    // constructed on the first call, when kuart is already filled in.
    static Zv::Io_register_block_mmio regs(kuart.base_address, kuart.reg_shift);
    static Zv::Uart_pl011 uart(kuart.base_baud);
    uart.startup(&regs);
    set_stdio_uart(&uart);

    move_device_tree();
  }

  void late_setup(zv_kernel_info_t *kip) override
  {
    if (kip_has_feature(kip, "arm,smmu-v3") && !dt.node_by_compatible("arm,smmu-v3").is_valid())
      panic("Error: Microkernel uses SMMU-v3 but QEMU missing '-M virt,iommu=smmuv3'");
  }

  zvutil_zvmod_info *construct_mbi(uint64_t mod_addr,
                                   Internal_module_list const &internal) override
  {
    zvutil_zvmod_info *mbi = Platform_dt_arm::construct_mbi(mod_addr, internal);
    uint64_t base, size;
    // QEMU configures ramfb through fw_cfg, so that interface is set up before setup_ramfb.
    if (dt.node_by_compatible("qemu,fw-cfg-mmio").get_reg_val(0, &base, &size))
      Fw_cfg::init_mmio(base);
    setup_ramfb(mbi);
    return mbi;
  }

  void reboot() override
  {
    // The function number goes in r0; r1 to r3 are listed as clobbered because the firmware call
    // may change them.
    register unsigned long r0 asm("r0") = Psci_system_reset;
    asm volatile(".arch_extension sec\n\tsmc #0" : "+r"(r0) : : "r1", "r2", "r3", "memory");
  }

private:
  // Out of the way of the modules: directly below the boot loader.
  static void move_device_tree()
  {
    // Without a valid tree at the start of RAM nothing moves and boot_args stays as it was.
    void const *fdt = reinterpret_cast<void const *>(Ram_base);
    if (fdt_check_header(fdt) != 0)
      return;
    unsigned long size = fdt_totalsize(fdt);
    // Rounding down keeps the end below the image: with the image at 0x41000000 and a size of
    // 0x12345 the tree goes to 0x40fed000.
    unsigned long dest = (reinterpret_cast<unsigned long>(_start_of_image) - size) & ~0xfffUL;
    // A large tree may overlap its new place, hence memmove.
    memmove(reinterpret_cast<void *>(dest), fdt, size);
    boot_args[2] = dest;
  }
};

constinit Platform_arm_virt arm_virt;
REGISTER_PLATFORM(arm_virt);

}
