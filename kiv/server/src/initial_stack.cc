/*
 * Fills a program's first stack page through the root task's mapping while storing addresses valid
 * in the program. The stack grows down, and what is pointed to is pushed before the pointer to it:
 * strings, then tables, then the aux vector and argument pointers. push_arguments must run before
 * push_tables, which needs the path's address and the lowest string.
 */
#include "initial_stack.h"

#include <string.h>

#include <zv/cap_selector.h>
#include <zv/error_codes.h>
#include <zv/fpage.h>

#include "name_space.h"
#include "runtime_error.h"

namespace Kiv {

uint32_t Named_slots::next(char const *name, unsigned len)
{
  // The debugger's entry uses up no number, so the other names stay contiguous.
  if (len == 3 && !memcmp(name, "jdb", 3))
    return ZV_BASE_DEBUGGER_CAP;
  uint32_t const s = _next;
  _next += 1U << ZV_CAP_SHIFT;
  return s;
}

uint32_t Named_slots::first_free_index() const { return _next >> ZV_CAP_SHIFT; }

Initial_stack::Initial_stack(char *local_top, uint32_t target_top)
: _top(local_top), _fill(local_top), _target_top(target_top)
{}

uint32_t Initial_stack::target(char const *local) const
{ return _target_top - uint32_t(_top - local); }

char *Initial_stack::alloc(size_t n)
{
  // Compares with the room left in the page, so a huge n cannot wrap the pointer.
  if (n > size_t(_fill - (_top - Page)))
    Zv::throw_error(-ZV_ERANGE, "initial stack larger than its page");
  _fill -= n;
  return _fill;
}

uint32_t Initial_stack::push(void const *data, size_t n)
{
  memcpy(alloc(n), data, n);
  return target(_fill);
}

void Initial_stack::push_string(Cstr s)
{
  unsigned const n = s.length();
  char *p = alloc(n + 1);
  memcpy(p, s.p, n);
  p[n] = 0;
  if (!_argc++)
    _argv0 = p;
}

// Aligns the program's address, not the local one; a must be a power of two. With a = 8, an
// address ending in 0xf6d drops by 5 to 0xf68.
void Initial_stack::align_down(unsigned a)
{
  // The page's start is aligned: this never leaves it.
  _fill -= target(_fill) & (a - 1);
}

void Initial_stack::push_arguments(Cstr path, Cstr text)
{
  push_string(path);
  for (Token t = next_token(text); t.token.len; t = next_token(t.rest))
    push_string(t.token);
  // Taken before the alignment, because the walk in push_tables must start on a string and not on
  // padding.
  _strings = _fill;
  align_down(8);
}

void Initial_stack::push_tables(Prog_start_info const &info, Name_space const &names)
{
  using namespace Zv;
  Aux_block const aux{target(_argv0), Prog_kip_ds, info.dbg, info.ldr_flags};
  uint32_t const aux_block = push(&aux, sizeof(aux));

  // The end marker goes in first and so lies highest; entries land below it, and head ends as the
  // address of the last one pushed.
  Named_cap_entry end{};
  end.cap = ZV_INVALID_CAP;
  end.flags = Named_cap_entry::End_flags;
  uint32_t head = push(&end, sizeof(end));
  Named_slots slots;
  names.for_each([&](Entry const &e) {
    Named_cap_entry n{};
    n.cap = slots.next(e.name(), e.name_len());
    memcpy(n.name, e.name(), e.name_len() < sizeof(n.name) ? e.name_len() : sizeof(n.name));
    head = push(&n, sizeof(n));
  });

  Env_block const env{Prog_parent, Prog_region_map, Prog_mem_alloc, ZV_BASE_LOG_CAP,
                      ZV_BASE_THREAD_CAP, ZV_BASE_FACTORY_CAP, ZV_BASE_SCHEDULER_CAP,
                      slots.first_free_index(),
                      Zv_fpage::mem(info.utcb_area, info.utcb_order).raw(),
                      info.utcb_area + Prog_start_info::Utcb_size, head};
  uint32_t const env_block = push(&env, sizeof(env));
  align_down(8);

  // The aux vector from its end downwards.
  char *const auxv_end = _fill;
  auto pair = [this](uint32_t tag, uint32_t value) {
    Elf_auxv const a{tag, value};
    push(&a, sizeof(a));
  };
  pair(AT_NULL, 0);
  pair(AT_ENV_BLOCK, env_block);
  pair(AT_KIP_ADDR, info.kip);
  pair(AT_AUX_BLOCK, aux_block);
  pair(AT_PAGESZ, Page);
  pair(AT_UID, 0);
  pair(AT_EUID, 0);
  pair(AT_GID, 0);
  pair(AT_EGID, 0);
  if (info.has_phdrs)
    {
      pair(AT_PHDR, info.phdrs);
      pair(AT_PHNUM, info.phnum);
    }
  if (info.has_entry)
    {
      pair(AT_ENTRY, info.entry);
      pair(AT_BASE, info.interp_base);
    }

  push_word(0);                         // the end of the environment pointers: none
  push_word(0);                         // the end of the argument pointers
  // From the last argument up to the path: argv[0] comes lowest.
  for (char const *s = _strings; s < _top; s += strlen(s) + 1)
    push_word(target(s));
  push_word(_argc);

  // The words below the aux vector number argc + 3: with two arguments they take 20 bytes and
  // leave the stack pointer 4 off. The block then moves down one word; the tables above auxv_end
  // stay, so the addresses already stored remain right.
  if (target(_fill) & 7)
    {
      char *const from = _fill;
      alloc(4);
      memmove(_fill, from, size_t(auxv_end - from));
    }
}

}
