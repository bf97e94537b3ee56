/*
 * Manages one address space's stage-2 page table: it allocates the tables, maps, looks up and
 * removes entries, and drops stale translations by VMID. Inserting walks towards the level that
 * fits the order, links missing tables on the way and then writes the leaf. Tables are charged to
 * the space's quota and stay linked until the destructor, even when their last entry is deleted.
 * Entries are read and written atomically, and new tables and leaves go in by compare-and-swap, so
 * a lost race leads to another look at the entry.
 */
#include "mem_space.h"

#include <string.h>

#include "config.h"
#include "cxx_bits.h"
#include "kassert.h"
#include "kmem_alloc.h"
#include "kmem_slab.h"
#include "pmem_window.h"
#include "proc.h"
#include "ram_quota.h"
#include "sys_call_page.h"

namespace {

using Lpae::Pte;

// Tables refer to each other by physical address, so each step down needs the conversion to a
// kernel address.
constexpr Mem_space::Table_mem kernel_table_mem = {
  [] { return Kmem_alloc::allocator()->alloc(Mem_space::Table_size); },
  [](void *t) { Kmem_alloc::allocator()->free(Mem_space::Table_size, t); },
  [] { return Kmem_slab::shared_32()->alloc(); },
  [](void *d) { Kmem_slab::shared_32()->free(d); },
  Pmem_window::phys_to_virt,
  Pmem_window::virt_to_phys,
};
static_assert(Mem_space::Dir_size == 32, "the shared 32-byte cache holds first-level tables");

inline Pte load(Pte const *e) { return __atomic_load_n(e, __ATOMIC_RELAXED); }
// Entries are written whole, so a walk never sees half of one.
inline void store(Pte *e, Pte v) { __atomic_store_n(e, v, __ATOMIC_RELEASE); }
// The strong form, which does not fail spuriously. The caller's copy of old is not updated on
// failure, so it must load the entry again.
inline bool replace(Pte *e, Pte old, Pte v)
{ return __atomic_compare_exchange_n(e, &old, v, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED); }

inline Address Virt_addr(Mem_space::Vpage v) { return v << Config::PAGE_SHIFT; }
constexpr unsigned Page_order(unsigned order) { return order; }

}

constinit Mem_space::Table_mem const *Mem_space::_mem = &kernel_table_mem;
constinit Mem_space::Page_sizes Mem_space::_page_sizes;
constinit Mem_space::Phys_addr Mem_space::_syscall_page_phys = Invalid_address;

DEFINE_PER_CPU constinit Per_cpu<Vmid_alloc::Cpu_words> Mem_space::_vmid_words;
DEFINE_PER_CPU constinit Per_cpu<Mem_space *> Mem_space::_current;

constinit Vmid_alloc Mem_space::_vmids{
  [](unsigned cpu) -> Vmid_alloc::Cpu_words & { return _vmid_words.cpu(cpu); },
  hw_tlb_flush_guests,
};

// ------------------------------------------------------------- page sizes

void Mem_space::Page_sizes::add(unsigned order)
{
  assert(!_glbl_page_sizes_finished);
  assert(order <= 64);
  // The list is kept in descending order without duplicates; i becomes the first place with a
  // smaller size.
  unsigned i = 0;
  for (; i < _num_glbl_page_sizes; ++i)
    {
      if (_glbl_page_sizes[i] == order)
        return;
      if (_glbl_page_sizes[i] < order)
        break;
    }
  assert(_num_glbl_page_sizes + 1 < Max_num_global_page_sizes);
  for (unsigned j = _num_glbl_page_sizes; j > i; --j)
    _glbl_page_sizes[j] = _glbl_page_sizes[j - 1];
  _glbl_page_sizes[i] = order;
  // The last entry is the smallest size and may not exceed the page size, so the very first size
  // added must already satisfy this.
  assert(_glbl_page_sizes[_num_glbl_page_sizes] <= Page_order(Config::PAGE_SHIFT));
  ++_num_glbl_page_sizes;

  // _fit[o] is the largest registered size not above o. With 12 and 30 registered, _fit[29] is 12
  // and _fit[30] is 30. The loop stops where a larger size already rules.
  for (unsigned o = order; o <= 64 && _fit[o] < order; ++o)
    _fit[o] = order;
}

void Mem_space::register_page_sizes()
{
  // The page size goes first, or the assertion on the smallest size in add would fail.
  add_page_size(Config::PAGE_SHIFT);
  add_page_size(Config::SUPERPAGE_SHIFT);
  add_page_size(30);
}

// ------------------------------------------------------------ the space

Mem_space::Mem_space(Ram_quota *q, Pte *dir)
: _quota(q), _dir(dir), _dir_phys(_mem->virt_to_phys(reinterpret_cast<Address>(dir)))
{
  _current.cpu(Cpu_number::boot_cpu()) = this;
}

Mem_space::~Mem_space()
{
  if (!_dir)
    return;
  // Lower tables are freed before the table that links them, as their addresses are read from it.
  // Only tables are given back; the frames that leaves map are left alone.
  for (unsigned i = 0; i < Lpae::L1_entries; ++i)
    {
      Pte const e1 = _dir[i];
      if (!Lpae::is_table(e1, 1))
        continue;
      auto *l2 = reinterpret_cast<Pte *>(_mem->phys_to_virt(Lpae::table_addr(e1)));
      for (unsigned j = 0; j < Lpae::Entries; ++j)
        if (Lpae::is_table(l2[j], 2))
          {
            _mem->free_table(reinterpret_cast<void *>(_mem->phys_to_virt(Lpae::table_addr(l2[j]))));
            _quota->free(Table_size);
          }
      _mem->free_table(l2);
      _quota->free(Table_size);
    }
  _mem->free_dir(_dir);
  _quota->free(Dir_size);
}

bool Mem_space::alloc_dir()
{
  assert(!_dir);
  if (!_quota->alloc(Dir_size))
    return false;
  void *d = _mem->alloc_dir();
  if (!d)
    {
      _quota->free(Dir_size);
      return false;
    }
  memset(d, 0, Dir_size);
  _dir = static_cast<Pte *>(d);
  _dir_phys = _mem->virt_to_phys(reinterpret_cast<Address>(d));
  return true;
}

Lpae_table::Walk Mem_space::walk(Address va, unsigned stop) const
{ return Lpae_table::walk(_dir, va, stop, _mem->phys_to_virt); }

// Puts a fresh table in place of the invalid entry old. True also when another writer changed the
// entry first: the new table and its charge are given back, and the caller walks again to see what
// is there now. False means no quota or no memory.
bool Mem_space::link_table(Pte *e, Pte old)
{
  if (!_quota->alloc(Table_size))
    return false;
  void *t = _mem->alloc_table();
  if (!t)
    {
      _quota->free(Table_size);
      return false;
    }
  memset(t, 0, Table_size);
  Address const phys = _mem->virt_to_phys(reinterpret_cast<Address>(t));
  assert(phys != Invalid_address);
  // Release order: the zeroed table is visible before the link.
  if (!replace(e, old, Lpae::table(phys)))
    {
      _mem->free_table(t);
      _quota->free(Table_size);
    }
  return true;
}

Mem_space::Status Mem_space::insert(Phys_addr phys, Vpage virt, unsigned order, Attr attr,
                                    bool only_new)
{
  unsigned const size = order;
  assert(cxx::is_zero(cxx::get_lsb(Phys_addr(phys), size)));
  assert(cxx::is_zero(cxx::get_lsb(Virt_addr(virt), size)));
  assert(_dir);

  Address const va = Virt_addr(virt);
  unsigned const target = Lpae::level_for(order);
  Lpae_table::Walk w;
  // Each pass links at most one missing level and walks again. A valid entry above the target
  // level is a larger block, which is not split.
  for (;;)
    {
      w = walk(va, target);
      if (w.level == target)
        break;
      Pte const e = load(w.e);
      if (Lpae::is_valid(e))
        return Insert_conflict;            // a larger block
      if (!link_table(w.e, e))
        return Insert_no_memory;
    }

  // Repeats only when another writer changed the empty entry between the load and the swap.
  for (;;)
    {
      Pte const o = load(w.e);
      if (!Lpae::is_valid(o))
        {
          if (!replace(w.e, o, Lpae::S2::leaf(phys, target, attr.rights, attr.type)))
            continue;
          Proc::dsb();
          return Insert_done;
        }

      // A table where a block of this size would go is someone else's
      // smaller mappings, whatever address the descriptor holds.
      if (only_new || Lpae::is_table(o, target) || Lpae::out_addr(o, target) != phys)
        return Insert_conflict;

      // Rights are only added: inserting a read-only mapping over a writable one of the same frame
      // keeps it writable.
      Unsigned8 const rights = attr.rights | Lpae::S2::rights(o);
      Pte const n = Lpae::S2::leaf(phys, target, rights, attr.type);
      if (n == o)
        return Insert_unchanged;
      // A changed memory type needs break-before-make: the entry is made invalid and flushed
      // before the new one is written, so that the TLB never holds two conflicting translations.
      if (Lpae::S2::type(o) != Lpae::S2::type(n) || attr.flags)
        {
          store(w.e, 0);
          Proc::dsb();
          tlb_flush();
        }
      store(w.e, n);
      // The barrier completes the write before the flush; otherwise a table walk could load the
      // old entry into the TLB again.
      Proc::dsb();
      tlb_flush();
      return Insert_upgraded;
    }
}

// Gives the base of the block that holds virt, so the caller adds the offset itself. The order is
// also set on failure and then tells the size of the hole. Each out pointer may be null.
bool Mem_space::v_lookup(Vpage virt, Phys_addr *phys, unsigned *order, Attr *attr)
{
  if (!_dir)
    {
      if (order)
        *order = Lpae::order(1);
      return false;
    }
  Lpae_table::Walk w = walk(Virt_addr(virt), Lpae::Last_level);
  if (order)
    *order = w.order();
  Pte const e = load(w.e);
  if (!Lpae::is_valid(e))
    return false;
  if (phys)
    *phys = Lpae::out_addr(e, w.level);
  if (attr)
    *attr = Attr{Lpae::S2::rights(e), Lpae::S2::type(e), 0};
  return true;
}

Unsigned8 Mem_space::v_delete(Vpage virt, unsigned order, Unsigned8 rights)
{
  unsigned const size = order;
  assert(cxx::is_zero(cxx::get_lsb(Virt_addr(virt), size)));
  if (!_dir)
    return 0;

  Lpae_table::Walk w = walk(Virt_addr(virt), Lpae::Last_level);
  Pte const o = load(w.e);
  if (!Lpae::is_valid(o))
    return 0;

  Pte n = 0;
  // Taking R away removes the mapping altogether; otherwise X and W are withdrawn one by one and
  // the entry stays valid.
  if (!(rights & Page_attr::R))
    {
      n = o;
      if (rights & Page_attr::X)
        n |= Lpae::Xn;
      if (rights & Page_attr::W)
        n &= ~Pte(Lpae::S2::Hap_w);
    }
  if (n != o)
    {
      store(w.e, n);
      Proc::dsb();
    }
  tlb_flush();
  return 0;
}

Address Mem_space::virt_to_phys(Address va)
{
  if (!_dir)
    return Invalid_address;
  return Lpae_table::virt_to_phys(_dir, va, _mem->phys_to_virt);
}

// ---------------------------------------------------- kernel-user pages

void Mem_space::set_syscall_page(void *kernel_addr)
{ _syscall_page_phys = _mem->virt_to_phys(reinterpret_cast<Address>(kernel_addr)); }

// Needs set_syscall_page to have run. Pages that are already mapped count as success, so a
// repeated call does no harm; after a failure, the pages mapped before it stay.
int Mem_space::map_kernel_user_pages()
{
  assert(_syscall_page_phys != Invalid_address);
  Attr const kernel_code{Page_attr::U | Page_attr::Rx, Page_attr::Cached, 0};
  Phys_addr const lib = _mem->virt_to_phys(reinterpret_cast<Address>(kernel_lib_page));
  struct { Phys_addr phys; Address va; } const pages[] = {
    {lib, Kernel_lib_addr},
    {_syscall_page_phys, Syscall_addr},
  };
  int r = 0;
  for (auto const &p : pages)
    {
      Status s = v_insert(p.phys, p.va >> Config::PAGE_SHIFT, Config::PAGE_SHIFT, kernel_code);
      if (s != Insert_done && s != Insert_unchanged)
        {
          r = -1;
          break;
        }
    }
  tlb_flush();
  return r;
}

// ------------------------------------------------------- switch and TLB

void Mem_space::tlb_flush()
{
  // Without a VMID the space has no tagged translations to drop.
  Unsigned64 const w = vmid_word();
  if (w != Vmid_alloc::None)
    hw_tlb_flush_vmid(vttbr(Vmid_alloc::vmid(w)));
}

Unsigned8 Mem_space::renew_vmid(unsigned cpu)
{
  return _vmids.activate_renew(&_vmid, cpu, hw_online_cpus());
}

void Mem_space::register_per_cpu()
{
  _vmid_words.cpu(0) = Vmid_alloc::Cpu_words();
  _vmid_words.register_default_ctor();
  _current.register_default_ctor();
}
