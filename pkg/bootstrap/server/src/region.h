// Typed ranges of physical memory, and the sorted lists that hold them.
#pragma once

#include <stdint.h>

class Region
{
public:
  enum Type : int16_t
  {
    No_mem = 0, Kernel = 1, Tessel0 = 2, Boot = 3, Root = 4, Arch = 5, Ram = 6, Info = 7,
  };
  // A Boot region that loaded programs may overwrite.
  enum : int16_t { Boot_temporary = 5 };

  Region() = default;
  Region(uint64_t begin, uint64_t end, char const *name = nullptr,
         Type t = No_mem, int16_t sub = 0)
  : _begin(begin), _end(end), _name(name), _t(t), _s(sub)
  {}

  static Region start_size(uint64_t begin, uint64_t size, char const *name = nullptr,
                           Type t = No_mem, int16_t sub = 0);

  uint64_t begin() const { return _begin; }
  uint64_t end() const { return _end; }
  uint64_t size() const { return _end - _begin + 1; }
  void begin(uint64_t b);
  void end(uint64_t e);
  char const *name() const { return _name; }
  void name(char const *n) { _name = n; }
  Type type() const { return _t; }
  int16_t sub_type() const { return _s; }
  void sub_type(int16_t s) { _s = s; }

  bool overlaps(Region const &r) const { return _end >= r._begin && _begin <= r._end; }
  bool contains(Region const &r) const { return _begin <= r._begin && _end >= r._end; }
  bool invalid() const { return _begin == 0 && _end == 0; }

  void print() const;
  void vprint() const;

private:
  uint64_t _begin = 0;
  uint64_t _end = 0;
  char const *_name = nullptr;
  Type _t = No_mem;
  int16_t _s = 0;
};

class Region_list
{
public:
  void init(Region *store, unsigned capacity, char const *name,
            uint64_t max_combined_size = ~0ULL, uint64_t address_limit = ~0ULL);

  Region *begin() const { return _reg; }
  Region *end() const { return _end; }
  unsigned size() const { return _end - _reg; }
  char const *name() const { return _name; }
  uint64_t combined_size() const { return _combined_size; }

  // The first entry that overlaps r, or that contains it; null when none.
  Region *find(Region const &r) const;
  Region *contains(Region const &r) const;
  // A free, 2^align-aligned range of size bytes inside search; 0 when none.
  uint64_t find_free(Region const &search, uint64_t size, unsigned align) const;
  uint64_t find_free_rev(Region const &search, uint64_t size, unsigned align) const;

  void add(Region r, bool may_overlap = false);
  void add_nolimitcheck(Region const &r, bool may_overlap = false);
  bool sub(Region const &r);
  void optimize();
  void remove(Region *r);
  void dump() const;

private:
  Region *_end = nullptr;
  Region *_max = nullptr;
  Region *_reg = nullptr;
  char const *_name = nullptr;
  uint64_t _max_combined_size = ~0ULL;
  uint64_t _address_limit = ~0ULL;
  uint64_t _combined_size = 0;
};

// Joins the RAM list and the list of used regions: free memory is RAM that
// no used region covers.
class Memory
{
public:
  Memory(Region_list *ram, Region_list *regions) : _ram(ram), _regions(regions) {}

  uint64_t find_free_ram(uint64_t size, uint64_t min_addr = 0, uint64_t max_addr = ~0ULL,
                         unsigned align = 12) const;
  uint64_t find_free_ram_rev(uint64_t size, uint64_t min_addr = 0, uint64_t max_addr = ~0ULL,
                             unsigned align = 12) const;

  Region_list *ram() const { return _ram; }
  Region_list *regions() const { return _regions; }

private:
  Region_list *_ram;
  Region_list *_regions;
};

// Every entry of `ram` with its size, and with total the sum of them.
void dump_ram_map(bool total);

extern Region_list regions;
extern Region_list ram;
extern Memory *mem_manager;
