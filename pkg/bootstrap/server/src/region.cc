/*
 * Keeps address ranges in caller-supplied arrays and finds free memory between them. Both ends of
 * a Region belong to it. Region_list::add applies the limits and passes what remains to
 * add_nolimitcheck for sorted insertion; Memory walks the RAM list and searches each piece for a
 * range that no entry of the used list touches. Finding does not reserve: a caller has to add the
 * range to the used list before it searches again.
 */
#include "region.h"

#include <assert.h>
#include <stdio.h>
#include <string.h>

#include "module_name.h"
#include "support.h"

Region Region::start_size(uint64_t begin, uint64_t size, char const *name, Type t, int16_t sub)
{
  // A size of 0 at begin 0 would put the end at the top of the address space, which the check
  // below would miss; that one catches a sum that wraps.
  assert(size > 0);
  Region r(begin, begin + size - 1, name, t, sub);
  assert(r._begin <= r._end);
  return r;
}

void Region::begin(uint64_t b)
{
  _begin = b;
  assert(_begin <= _end);
}

void Region::end(uint64_t e)
{
  _end = e;
  assert(_begin <= _end);
}

void Region::print() const
{
  printf("  [%9llx, %9llx] {%9llx}", static_cast<unsigned long long>(_begin),
         static_cast<unsigned long long>(_end), static_cast<unsigned long long>(size()));
}

void Region::vprint() const
{
  // Indexed by Region::Type, so the order has to follow that enum.
  static char const *const types[] = {
    "Gap   ", "Kern  ", "Tessel0", "Boot  ", "Root  ", "Arch  ", "Ram   ", "Info  ",
  };
  printf("  ");
  print();
  printf(" %s ", _t >= 0 && _t <= Info ? types[_t] : "??????");
  if (_name && _name[0] == '.')
    printf("%s", _name + 1);
  else
    print_module_name(_name, "[Unknown]");
  putchar('\n');
}

void Region_list::init(Region *store, unsigned capacity, char const *name,
                       uint64_t max_combined_size, uint64_t address_limit)
{
  _reg = _end = store;
  _max = store + capacity;
  _name = name;
  _max_combined_size = max_combined_size;
  _address_limit = address_limit;
  _combined_size = 0;
}

Region *Region_list::find(Region const &r) const
{
  for (Region *c = _reg; c < _end; ++c)
    if (c->overlaps(r))
      return c;
  return nullptr;
}

Region *Region_list::contains(Region const &r) const
{
  for (Region *c = _reg; c < _end; ++c)
    if (c->contains(r))
      return c;
  return nullptr;
}

uint64_t Region_list::find_free(Region const &search, uint64_t size, unsigned align) const
{
  uint64_t const mask = (1ULL << align) - 1;
  uint64_t start = search.begin();
  for (;;)
    {
      start = (start + mask) & ~mask;
      // The three tests catch rounding that wrapped, a range past the search end and a range that
      // wraps at the top of the address space.
      if (start < search.begin() || start + size - 1 > search.end() || start + size - 1 < start)
        return 0;
      Region *o = find(Region(start, start + size - 1));
      if (!o)
        return start;
      if (o->end() >= search.end())
        return 0;
      // Continues behind the obstacle: with 0x1000-0x2fff in use, a search from 0x800 for 0x2000
      // bytes on 4 KB boundaries tries 0x1000 and then 0x3000.
      start = o->end() + 1;
    }
}

uint64_t Region_list::find_free_rev(Region const &search, uint64_t size, unsigned align) const
{
  uint64_t const mask = (1ULL << align) - 1;
  uint64_t end = search.end();
  for (;;)
    {
      // end + 1 is 0 when the search reaches the top of the address space; that means ample room,
      // not none.
      if (end + 1 < size && end + 1 != 0)
        return 0;
      uint64_t start = (end - size + 1) & ~mask;
      if (start < search.begin())
        return 0;
      Region *o = find(Region(start, start + size - 1));
      if (!o)
        return start;
      // Nothing below this obstacle belongs to the search; stopping here also keeps begin - 1 from
      // wrapping at 0.
      if (o->begin() <= search.begin())
        return 0;
      end = o->begin() - 1;
    }
}

void Region_list::add(Region r, bool may_overlap)
{
  if (r.invalid())
    {
      printf("  WARNING: trying to add invalid region to %s list.\n", _name);
      return;
    }

  if (r.begin() >= _address_limit)
    {
      printf("  Dropping '%s' region ", _name);
      r.print();
      printf(" due to %lld MB address limit\n", static_cast<long long>(_address_limit >> 20));
      return;
    }
  if (r.end() >= _address_limit)
    {
      printf("  Limiting '%s' region ", _name);
      r.print();
      // The limit is the first address not allowed: with 0xbd000000, a region up to 0xbfffffff now
      // ends at 0xbcffffff.
      r.end(_address_limit - 1);
      printf(" to ");
      r.print();
      printf(" due to %lld MB address limit\n", static_cast<long long>(_address_limit >> 20));
    }

  if (_combined_size >= _max_combined_size)
    {
      printf("  Dropping '%s' region ", _name);
      r.print();
      printf(" due to %lld MB size limit\n", static_cast<long long>(_max_combined_size >> 20));
      return;
    }
  if (_combined_size + r.size() > _max_combined_size)
    {
      printf("  Limiting '%s' region ", _name);
      r.print();
      // Keeps as many bytes as the limit has left: of 128 MB at 0x40000000 with 64 MB left, those
      // up to 0x43ffffff.
      r.end(r.begin() - 1 + (_max_combined_size - _combined_size));
      printf(" to ");
      r.print();
      printf(" due to %lld MB size limit\n", static_cast<long long>(_max_combined_size >> 20));
    }

  add_nolimitcheck(r, may_overlap);
}

void Region_list::add_nolimitcheck(Region const &r, bool may_overlap)
{
  if (r.begin() == r.end())
    return;

  if (_end >= _max)
    {
      // Comes before the search for the insertion point, because merging moves entries.
      optimize();
      if (_end >= _max)
        panic("Bootstrap: %s: Region overflow\n", "add_nolimitcheck");
    }

  Region *pos = _end;
  if (_end != _reg && (_end - 1)->end() >= r.begin())
    {
      // The last entry ends at or behind r.begin(), so this loop stops inside the list. In an
      // ascending list without overlaps, pos is the first entry r can touch, and checking it alone
      // is enough.
      pos = _reg;
      while (pos->end() < r.begin())
        ++pos;
      if (!may_overlap && r.end() >= pos->begin())
        {
          printf("  New region for list %s:\t", _name);
          r.vprint();
          printf("  overlaps with:         \t");
          pos->vprint();
          dump();
          panic("region overlap");
        }
      memmove(pos + 1, pos, (_end - pos) * sizeof(Region));
    }
  *pos = r;
  ++_end;
  _combined_size += r.size();
}

bool Region_list::sub(Region const &r)
{
  Region *c = contains(r);
  if (!c)
    return false;

  if (c->begin() == r.begin())
    {
      if (c->end() == r.end())
        remove(c);
      else
        c->begin(r.end() + 1);
    }
  else if (c->end() == r.end())
    c->end(r.begin() - 1);
  else
    {
      Region behind = *c;
      // Cut before the rest is added, or add would see the two overlap and panic. Taking
      // 0x2000-0x2fff out of 0x1000-0x4fff leaves 0x1000-0x1fff and 0x3000-0x4fff.
      c->end(r.begin() - 1);
      behind.begin(r.end() + 1);
      add(behind, false);
    }
  return true;
}

void Region_list::optimize()
{
  for (Region *c = _reg; c < _end; ++c)
    while (c + 1 < _end)
      {
        Region *n = c + 1;
        uint32_t c_end = static_cast<uint32_t>(c->end() + 0xfff) & ~0xfffU;
        uint32_t n_begin = static_cast<uint32_t>(n->begin()) & ~0xfffU;
        // Names are compared as pointers, so equal text at two addresses keeps entries apart.
        if (c->type() != n->type() || c->sub_type() != n->sub_type()
            || c->name() != n->name() || c_end < n_begin)
          break;
        c->end(n->end());
        remove(n);
      }
}

void Region_list::remove(Region *r)
{
  memmove(r, r + 1, (_end - r - 1) * sizeof(Region));
  --_end;
}

void Region_list::dump() const
{
  printf("Regions of list '%s'\n", _name);
  // Needed because 0 is a possible begin, which a comparison with prev = 0 would pass over.
  bool have_prev = false;
  uint64_t prev = 0;
  for (Region *i = _reg; i < _end; ++i)
    {
      // Ascending by first byte, even where overlapping entries broke the order.
      Region *next = nullptr;
      for (Region *c = _reg; c < _end; ++c)
        if ((!have_prev || c->begin() > prev) && (!next || c->begin() < next->begin()))
          next = c;
      if (!next)
        next = i;
      next->vprint();
      prev = next->begin();
      have_prev = true;
    }
}

namespace {
char const ram_for_modules[] = "ram for modules";
}

uint64_t Memory::find_free_ram(uint64_t size, uint64_t min_addr, uint64_t max_addr,
                               unsigned align) const
{
  // 0 stands for failure, so memory at 0 must not be an answer; the search starts at 8 or higher.
  uint64_t bound = min_addr < 8 ? 8 : min_addr;
  for (Region *e = _ram->begin(); e < _ram->end(); ++e)
    {
      if (e->end() <= bound || e->begin() >= max_addr)
        continue;
      Region search(e->begin() > bound ? e->begin() : bound,
                    e->end() < max_addr ? e->end() : max_addr, ram_for_modules);
      if (uint64_t r = _regions->find_free(search, size, align))
        return r;
    }
  return 0;
}

uint64_t Memory::find_free_ram_rev(uint64_t size, uint64_t min_addr, uint64_t max_addr,
                                   unsigned align) const
{
  uint64_t bound = min_addr < 8 ? 8 : min_addr;
  for (Region *e = _ram->end(); e-- > _ram->begin();)
    {
      if (e->end() <= bound || e->begin() >= max_addr)
        continue;
      Region search(e->begin() > bound ? e->begin() : bound,
                    e->end() < max_addr ? e->end() : max_addr, ram_for_modules);
      if (uint64_t r = _regions->find_free_rev(search, size, align))
        return r;
    }
  return 0;
}

void dump_ram_map(bool total)
{
  unsigned long long sum = 0;
  for (Region const *r = ram.begin(); r < ram.end(); ++r)
    {
      printf("  RAM: %016llx - %016llx: %lldkB\n", static_cast<unsigned long long>(r->begin()),
             static_cast<unsigned long long>(r->end()), static_cast<long long>(r->size() >> 10));
      sum += r->size();
    }
  if (total)
    printf("  Total RAM: %lldMB\n", static_cast<long long>(sum >> 20));
}

// Until init gives a list its array, _end and _max are both null, and an add that reaches the
// insertion ends in the overflow panic.
Region_list regions;
Region_list ram;
Memory *mem_manager;
