// The debugger's reads and writes of any memory, page by page: the pages
// of one range need not be contiguous, in the space nor behind it.

#include <string.h>

#include "config.h"
#include "format.h"
#include "jdb.h"
#include "task.h"

namespace {

// The bytes from a up to the end of its page, at most size.
size_t in_page(Address a, size_t size)
{
  size_t n = Config::PAGE_SIZE - (a & (Config::PAGE_SIZE - 1));
  return n < size ? n : size;
}

}

int Jdb::peek_task(Jdb_address a, void *dst, size_t size)
{
  char *d = static_cast<char *>(dst);
  while (size)
    {
      size_t n = in_page(a.addr, size);
      Address k = access_mem(a, false);
      if (!k)
        return -1;
      memcpy(d, reinterpret_cast<void const *>(k), n);
      d += n;
      a.addr += n;
      size -= n;
    }
  return 0;
}

int Jdb::poke_task(Jdb_address a, void const *src, size_t size)
{
  // Nothing is written unless every page can be.
  for (Jdb_address p = a; p.addr - a.addr < size; p.addr += in_page(p.addr, size - (p.addr - a.addr)))
    if (!access_mem(p, true))
      return -1;

  char const *s = static_cast<char const *>(src);
  while (size)
    {
      size_t n = in_page(a.addr, size);
      Address k = access_mem(a, true);
      if (!k)
        return -1;
      memcpy(reinterpret_cast<void *>(k), s, n);
      poke_coherent(k, n);
      s += n;
      a.addr += n;
      size -= n;
    }
  return 0;
}

char const *Jdb::space_name(Mword space, char *buf, size_t size)
{
  if (space == Jdb_address::Kernel)
    return "kernel";
  if (space == Jdb_address::Phys)
    return "physical";
  Task const *t = static_cast<Task const *>(reinterpret_cast<Mem_space const *>(space));
  Format::format_buffer(buf, size, "task D:%lx", static_cast<unsigned long>(t->dbg_id()));
  return buf;
}
