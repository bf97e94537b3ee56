#include "boot_fs.h"

#include <string.h>

#include <zv/boot_info.h>

#include "basic_ostream.h"
#include "name_space.h"
#include "object_pool.h"

namespace Kiv {

uintptr_t boot_info;

namespace {

enum : uint64_t { Kind_mask = 7, Kind_kernel = 1, Kind_roottask = 3 };

Name_space *make_fs(char const *name, char const *text)
{
  Name_space *ns = new Name_space;
  uint32_t const sel = Object_pool::instance().register_server_object(ns);
  Zv::cout << text << "[C:" << Zv::hex << sel << Zv::dec << "]\n";
  root_name_space().add_static_entry(name, 0, ns);
  return ns;
}

// The name of a module: its command line's first word (up to a space not
// behind a backslash), behind the word's last "/".
void module_name(char const *cmd, char const **name, unsigned *len)
{
  unsigned end = 0;
  while (cmd[end] && !(cmd[end] == ' ' && (end == 0 || cmd[end - 1] != '\\')))
    ++end;
  unsigned start = end;
  while (start && cmd[start - 1] != '/')
    --start;
  *name = cmd + start;
  *len = end - start;
}

}

void init_boot_fs()
{
  make_fs("rom", "KIV: rom name space cap -> ");
  make_fs("rwfs", "KIV: rwfs name space cap -> ");
}

bool find_boot_module(char const *path, unsigned len, Boot_module *m)
{
  if (len < 4 || memcmp(path, "rom/", 4) || !boot_info)
    return false;
  path += 4;
  len -= 4;
  auto const *mbi = reinterpret_cast<zvutil_zvmod_info const *>(boot_info);
  auto const *mods = reinterpret_cast<zvutil_zvmod_mod const *>(uintptr_t(mbi->mods_addr));
  for (unsigned i = 0; i < mbi->mods_count; ++i)
    {
      uint64_t const kind = mods[i].flags & Kind_mask;
      if ((kind >= Kind_kernel && kind <= Kind_roottask) || !mods[i].cmdline)
        continue;
      char const *name;
      unsigned n;
      module_name(reinterpret_cast<char const *>(uintptr_t(mods[i].cmdline)), &name, &n);
      if (n == len && !memcmp(name, path, n))
        {
          *m = Boot_module{uintptr_t(mods[i].mod_start), uintptr_t(mods[i].mod_end)};
          return true;
        }
    }
  return false;
}

}
