/*
 * Publishes the boot modules as dataspaces over the memory they were loaded to, and finds them
 * again by path. init_boot_fs walks the module table once: a payload module's pages go to
 * Boot_claim, its dataspace is registered and entered in one of two name spaces, and its name is
 * appended to that space's Listing. Claims lag behind the loop and a listing's buffer moves as it
 * grows, so the last flush and both publish calls must follow the loop.
 */
#include "boot_fs.h"

#include <stdio.h>
#include <string.h>

#include <zv/cap_selector.h>
#include <zv/namespace_protocol.h>

#include "basic_ostream.h"
#include "dataspace_static.h"
#include "dbg.h"
#include "name_space.h"
#include "object_pool.h"
#include "page_alloc.h"
#include "runtime_error.h"
#include "tessel0_client.h"

namespace Kiv {

uintptr_t boot_info;

namespace {

enum : uint64_t { Kind_mask = 7, Kind_kernel = 1, Kind_roottask = 3 };
enum : uint32_t
{
  Page = 0x1000,
  Rom_flags = Dataspace::F_r | Dataspace::F_x | Dataspace::F_counted,
  Rw_flags = Dataspace::F_r | Dataspace::F_w | Dataspace::F_x,
  Dirinfo_entry = Entry::F_own_slot,
};

// Names are slices of a command line without a zero byte of their own, so they are written by
// length.
void put(Zv::BasicOStream &s, Cstr text)
{
  if (s.iob)
    s.iob->write(text.p, int(text.length()));
}

Name_space *make_fs(Name_space &root, char const *name, char const *text)
{
  Name_space *ns = new Name_space;
  uint32_t const sel = Object_pool::instance().register_server_object(ns);
  Zv::cout << text << "[C:" << Zv::hex << sel << Zv::dec << "]\n";
  root.add_static_entry(name, 0, ns);
  return ns;
}

// The text of ".dirinfo": one line "<length>:<name>\n" per file, in
// blocks of whole pages from the page allocator that grow by a page.
class Listing
{
public:
  Listing() { grow(Page); }

  void append(Cstr name)
  {
    char num[12];
    unsigned const len = name.length();
    unsigned const digits = unsigned(snprintf(num, sizeof(num), "%u", len));
    size_t const line = digits + 1 + len + 1;
    // The block grows to the next whole page that fits the line: with 4090 bytes used, the 10-byte
    // line "7:abcdefg\n" needs 4100, so the new size is 8192.
    if (_used + line > _size)
      grow((_used + line + Page - 1) & ~size_t(Page - 1));
    char *at = _buf + _used;
    memcpy(at, num, digits);
    at[digits] = ':';
    memcpy(at + digits + 1, name.p, len);
    at[digits + 1 + len] = '\n';
    _used += line;
  }

  // Its dataspace and the entry ".dirinfo" in ns; nothing when empty.
  void publish(Name_space *ns) const
  {
    if (!_used)
      return;
    // The dataspace covers _buf itself, which outlives the Listing because there is no destructor.
    // Nothing may be appended afterwards, since grow would free the published block.
    auto *ds = new Dataspace_static(reinterpret_cast<uintptr_t>(_buf), uint32_t(_used),
                                    Dataspace::F_r, 12);
    Object_pool::instance().register_server_object(ds);
    ns->add_static_entry(".dirinfo", Dirinfo_entry, ds);
  }

private:
  void grow(size_t size)
  {
    auto *b = static_cast<char *>(Page_alloc::instance().alloc(size, Page));
    if (!b)
      Zv::throw_out_of_memory();
    if (_buf)
      {
        memcpy(b, _buf, _used);
        Page_alloc::instance().free(_buf, _size);
      }
    _buf = b;
    _size = size;
  }

  char *_buf = nullptr;
  size_t _size = 0;
  size_t _used = 0;
};

// The command line behind the module's first word.
char const *behind_name(char const *cmd, unsigned end) { return cmd + end + (cmd[end] ? 1 : 0); }

unsigned first_word_end(char const *cmd)
{
  unsigned end = 0;
  while (cmd[end] && !(cmd[end] == ' ' && (end == 0 || cmd[end - 1] != '\\')))
    ++end;
  return end;
}

}

// Searches backwards from the word's end, so a "/" in the arguments has no effect: "/boot/vek -x"
// gives "vek". The result points into cmd.
Cstr module_name(char const *cmd)
{
  unsigned const end = first_word_end(cmd);
  unsigned start = end;
  while (start && cmd[start - 1] != '/')
    --start;
  return Cstr{cmd + start, end - start};
}

bool module_writable(char const *cmd)
{
  char const *rest = behind_name(cmd, first_word_end(cmd));
  for (Cstr text{rest, unsigned(strlen(rest))};;)
    {
      Token const t = next_token(text);
      // An empty token is the end of the text, an unterminated quote or an empty quoted word; a
      // ":rw" behind any of them is not seen.
      if (!t.token.len)
        return false;
      if (t.token.len == 3 && !memcmp(t.token.p, ":rw", 3))
        return true;
      text = t.rest;
    }
}

void Boot_claim::split(uint64_t first, uint64_t last, Claim c)
{
  for (uint64_t a = first; a <= last;)
    {
      // The lower of alignment and remaining size decides. For 0x3000 to 0x7fff the pieces are
      // 0x3000 with order 12, then 0x4000 with order 14. Address 0 has no lowest set bit, so there
      // the size alone decides.
      unsigned const align = a ? unsigned(__builtin_ctzll(a)) : 64;
      unsigned const fits = 63 - unsigned(__builtin_clzll(last + 1 - a));
      unsigned const order = align < fits ? align : fits;
      c(uint32_t(a), order);
      a += uint64_t(1) << order;
    }
}

void Boot_claim::add(uint64_t start, uint64_t end)
{
  // The root pager hands out whole pages.
  start &= ~uint64_t(Page - 1);
  // _last is inclusive: after [0x100000, 0x101800) it is 0x101fff, so a module starting at
  // 0x102000 extends the pending range.
  if (start == _last + 1)
    _first = _first < start ? _first : start;
  else if (_first == ~uint64_t(0))
    _first = start;
  else
    {
      flush();
      _first = start;
    }
  uint64_t const last = ((end + Page - 1) & ~uint64_t(Page - 1)) - 1;
  _last = last > _last ? last : _last;
}

void Boot_claim::flush()
{
  // The reset values, _first all ones and _last 0, fail this test, so flushing with nothing
  // pending claims nothing.
  if (_first <= _last)
    split(_first, _last, _claim);
  _first = ~uint64_t(0);
  _last = 0;
}

void claim_boot_pages(uint32_t address, unsigned order)
{ tessel0_claim_ram(ZV_BASE_PAGER_CAP, address, order); }

void init_boot_fs(Name_space &root, zvutil_zvmod_info const *mbi)
{
  Name_space *rom = make_fs(root, "rom", "KIV: rom name space cap -> ");
  Name_space *rwfs = make_fs(root, "rwfs", "KIV: rwfs name space cap -> ");
  Listing rom_list, rw_list;
  Boot_claim claim;

  auto const *mods = reinterpret_cast<zvutil_zvmod_mod const *>(uintptr_t(mbi->mods_addr));
  for (unsigned i = 0; i < mbi->mods_count; ++i)
    {
      zvutil_zvmod_mod const &m = mods[i];
      uint64_t const kind = m.flags & Kind_mask;
      // Kinds 1 to 3, the one between kernel and root task included, are neither claimed nor
      // published.
      if (kind >= Kind_kernel && kind <= Kind_roottask)
        continue;
      claim.add(m.mod_start, m.mod_end);
      char const *cmd = m.cmdline ? reinterpret_cast<char const *>(uintptr_t(m.cmdline)) : "";
      Cstr const name = module_name(cmd);
      bool const rw = module_writable(cmd);

      auto *ds = new Dataspace_static(uintptr_t(m.mod_start), uint32_t(m.mod_end - m.mod_start),
                                      rw ? Rw_flags : Rom_flags, 12);
      uint32_t const sel = Object_pool::instance().register_server_object(ds);
      (rw ? rwfs : rom)->add_static_entry(name.p, name.len, rw ? uint32_t(Zv::Ns::Rw) : 0U, ds);
      (rw ? rw_list : rom_list).append(name);

      Zv::cout << "  BOOTFS: [" << Zv::hex << (unsigned long)m.mod_start << "-"
               << (unsigned long)m.mod_end << "] [C:" << sel << Zv::dec << "] ";
      put(Zv::cout, name);
      Zv::cout << "\n";
    }
  claim.flush();
  rom_list.publish(rom);
  rw_list.publish(rwfs);
}

void init_boot_fs()
{ init_boot_fs(root_name_space(), reinterpret_cast<zvutil_zvmod_info const *>(boot_info)); }

Dataspace *open_file(Cstr path)
{
  fs.printf("open file '%.*s' from root name space\n", int(path.length()), path.p);
  Entry const *e = root_name_space().resolve(path);
  // A path may also lead to another kind of object, such as the name space "rom" itself; the cast
  // turns that into null.
  return e ? dynamic_cast<Dataspace *>(e->object()) : nullptr;
}

}
