// Everything board-specific in the boot loader sits behind Platform_base;
// the boot sequence calls the one board object at fixed points.
#pragma once

struct zv_kernel_info_t;
namespace Zv_kernel_options { struct Options; }
class Boot_modules;
struct Internal_module_list;

class Platform_base
{
public:
  virtual ~Platform_base() = default;
  virtual void init() = 0;
  virtual void setup_memory_map() = 0;
  virtual void exit_boot_services() {}
  virtual Boot_modules *modules() = 0;
  virtual bool probe() = 0;
  virtual unsigned long long to_phys(unsigned long long addr) { return addr; }
  virtual unsigned long long to_virt(unsigned long long addr) { return addr; }
  virtual void reboot() = 0;
  virtual void init_dt(Internal_module_list &) {}
  virtual void late_setup(zv_kernel_info_t *) {}
  virtual void setup_kernel_config(zv_kernel_info_t *) = 0;
  virtual void setup_kernel_options(Zv_kernel_options::Options *) {}
  // A program was loaded: its target, file size, memory size and name.
  virtual void module_load_hook(unsigned long, unsigned long, unsigned long, char const *) {}
  [[noreturn]] virtual void boot_kernel(unsigned long entry);

  // The first registered board whose probe succeeds.
  static void iterate_platforms();
  static Platform_base *platform;
};

// Registers a board in the table between __PLATFORMS_BEGIN and __PLATFORMS_END.
#define REGISTER_PLATFORM(obj) \
  __attribute__((used, section(".platformdata"))) \
  static Platform_base *const platform_entry_##obj = &obj

[[noreturn]] void reboot_arch();
