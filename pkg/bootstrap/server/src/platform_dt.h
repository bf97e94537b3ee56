// A board described by a flattened device tree, carrying its modules in
// the boot image.
#pragma once

#include <zv/boot_info.h>

#include "boot_modules.h"
#include "dt.h"
#include "startup.h"

// The device tree as a module of the boot information.
class Dt_module : public Internal_module_base
{
public:
  constexpr Dt_module(Dt const *dt, char const *cmdline)
  : Internal_module_base(cmdline), _dt(dt)
  {}

  void set_region(zvutil_zvmod_mod *e) const override
  {
    e->mod_start = reinterpret_cast<unsigned long>(_dt->fdt());
    e->mod_end = e->mod_start + _dt->size();
  }

private:
  Dt const *_dt;
};

template<typename Base>
class Platform_dt : public Base, public Boot_modules_image_mode
{
public:
  constexpr Platform_dt() : mod_fdt(&dt, ".fdt") {}

  void init_dt(Internal_module_list &mods) override
  {
    dt.init(get_fdt_addr());
    if (dt.have_fdt())
      mods.push_front(&mod_fdt);
  }

  void setup_memory_map() override
  {
    dt.check_for_dt();
    dt.setup_memory();
  }

  Boot_modules *modules() override { return this; }

  virtual unsigned long get_fdt_addr() const { return boot_args[2]; }

protected:
  Dt_module mod_fdt;
  Dt dt;
};
