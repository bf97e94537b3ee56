/*
 * Manages one block of heap memory that the GIC accesses itself. After alloc() the owner writes
 * the block's address and attributes to a base register, and negotiate() stores what the GIC
 * accepted. make_coherent() relies on that stored shareability, so negotiation has to come before
 * it.
 */
#include "gic_mem_chunk.h"

#include <string.h>

#include "gic_reg64.h"
#include "kassert.h"
#include "kmem_alloc.h"
#include "pmem_window.h"

// From the include path, not beside this file: unit tests have fakes.
#include <mem_unit.h>
#include <proc.h>

bool Gic_mem_chunk::alloc(size_t size, size_t align)
{
  assert(size >= Buddy_alloc::Min_size);
  assert(align && !(align & (align - 1)));
  assert(!_virt);
  // A small chunk with a large alignment takes a whole block of the alignment's size: 4 KB aligned
  // to 64 KB uses 64 KB, of which only 4 KB are zeroed. free() needs this larger size.
  size_t const bytes = size > align ? size : align;
  void *m = Kmem_alloc::allocator()->alloc(bytes);
  if (!m)
    return false;
  // Heap blocks are aligned to their power-of-two size.
  assert(reinterpret_cast<Address>(m) % align == 0);
  memset(m, 0, size);
  _virt = reinterpret_cast<Address>(m);
  _size = size;
  _alloc_size = bytes;
  return true;
}

void Gic_mem_chunk::free()
{
  if (!_virt)
    return;
  Kmem_alloc::allocator()->free(_alloc_size, virt());
  _virt = 0;
  _size = _alloc_size = 0;
}

Address Gic_mem_chunk::phys() const { return Pmem_window::virt_to_phys(_virt); }

void Gic_mem_chunk::negotiate(Zv::Io_register_block const *regs, unsigned long r,
                              unsigned cache_shift)
{
  Unsigned64 const v = Gic_reg64::read(regs, r);
  Unsigned64 const cache_mask = Unsigned64(7) << cache_shift;
  _cache = (v & cache_mask) >> cache_shift;
  unsigned const share = (v >> 10) & 3;
  // With the shareability granted as asked, the cacheability just read back stands and the
  // register is not written again.
  if (share == _share)
    return;
  _share = share;
  if (share == Non_shareable)
    {
      _cache = Non_cacheable;
      Gic_reg64::write(regs, r, (v & ~cache_mask) | Unsigned64(Non_cacheable) << cache_shift);
    }
}

void Gic_mem_chunk::make_coherent(void const *start, void const *end) const
{
  if (_share == Inner_shareable)
    {
      Proc::dsb_st();
      return;
    }
  assert(start >= virt<char>());
  assert(end <= virt<char>() + _size);
  char const *s = static_cast<char const *>(start);
  Mem_unit::flush_dcache(s, static_cast<char const *>(end) - s);
  Mem_unit::icache_inv_all();
  Proc::dsb();
}
