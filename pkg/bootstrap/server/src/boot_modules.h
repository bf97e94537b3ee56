// The modules of the boot image: their records, their regions, moving them
// behind the module address, and the boot information for the root task.
#pragma once

#include <stdint.h>

#include "image_info.h"

struct zvutil_zvmod_info;
struct zvutil_zvmod_mod;

// A file the boot loader itself provides as a module, such as the device tree.
struct Internal_module_base
{
  explicit constexpr Internal_module_base(char const *cmdline) : _cmdline(cmdline) {}
  // Fills mod_start and mod_end of a boot-information entry.
  virtual void set_region(zvutil_zvmod_mod *entry) const = 0;

  Internal_module_base *_next = nullptr;
  char const *_cmdline;
};

struct Internal_module_list
{
  void push_front(Internal_module_base *m) { m->_next = root; root = m; ++cnt; }

  Internal_module_base *root = nullptr;
  unsigned cnt = 0;
};

class Boot_modules
{
public:
  struct Module
  {
    char const *start;
    char const *end;              // exclusive
    char const *cmdline;
    unsigned long size() const { return end - start; }
  };

  virtual ~Boot_modules() = default;
  virtual void reserve() = 0;
  virtual Module module(unsigned index, bool uncompress = true) const = 0;
  virtual unsigned num_modules() const = 0;
  virtual zvutil_zvmod_info *construct_mbi(uint64_t mod_addr,
                                           Internal_module_list const &internal) = 0;
  virtual void move_module(unsigned index, void *dest) = 0;
  // The index of the first module of this kind, or -1.
  virtual int base_mod_idx(unsigned kind) = 0;

  // Every module region carries this very name pointer.
  static char const *const Mod_reg;

  void merge_mod_regions();
  void move_modules(uint64_t mod_addr);

protected:
  void _move_module(unsigned index, void *dest, void const *src, unsigned long size);
};

class Boot_modules_image_mode : public Boot_modules
{
public:
  void reserve() override;
  Module module(unsigned index, bool uncompress = true) const override;
  unsigned num_modules() const override;
  zvutil_zvmod_info *construct_mbi(uint64_t mod_addr,
                                   Internal_module_list const &internal) override;
  void move_module(unsigned index, void *dest) override;
  int base_mod_idx(unsigned kind) override;
};

extern Mod_header *mod_header;
extern Mod_info *module_infos;
// One past the highest string of the header and the records.
extern uint64_t modinfo_max_payload_addr;

// Rebases the image-info record to image_start and makes every reference
// of the module header and records absolute. Idempotent. Records, strings
// and module files must lie between the module data and image_end.
void init_modules_infos(Image_info *info, unsigned long image_start, unsigned long image_end);
void init_modules_infos();
