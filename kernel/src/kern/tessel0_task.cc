#include "tessel0_task.h"

#include <new>

#include <string.h>

#include "config.h"
#include "kip.h"
#include "pmem_window.h"

namespace {

typedef Zv::Kip::Mem_desc Mem_desc;
typedef Unsigned64 U64;

Mword fit_pages(unsigned order) { return Mword(1) << (order - Config::PAGE_SHIFT); }

// What the root pager's look-ups learn about physical memory, each thing
// found once: the memory descriptors and the info page's place are final
// before the root pager's task is built. A kind is 0 while not known,
// else the kind + 1.
struct Known
{
  Mword info_page;                     // ~0 until the kernel's window to it exists
  Unsigned8 kinds_1g[4];
  Unsigned8 kinds_2m[2048];

  void forget()
  {
    info_page = ~0UL;
    memset(kinds_1g, 0, sizeof(kinds_1g));
    memset(kinds_2m, 0, sizeof(kinds_2m));
  }

  Unsigned8 *kind(Mword v, unsigned order)
  {
    if (order == 30)
      return &kinds_1g[v >> (30 - Config::PAGE_SHIFT)];
    if (order == Config::SUPERPAGE_SHIFT)
      return &kinds_2m[v >> (Config::SUPERPAGE_SHIFT - Config::PAGE_SHIFT)];
    return nullptr;
  }
};

constinit Known known = {~0UL, {}, {}};

bool is_info_page(Mword v)
{
  Mword p = __atomic_load_n(&known.info_page, __ATOMIC_RELAXED);
  if (p == ~0UL)
    {
      Kip *k = Kip::k();
      if (!k)
        return false;
      Address const pa = Pmem_window::virt_to_phys(reinterpret_cast<Address>(k));
      if (pa == ~0UL)
        return false;
      p = pa >> Config::PAGE_SHIFT;
      __atomic_store_n(&known.info_page, p, __ATOMIC_RELAXED);
    }
  return p == v;
}

// The kind of the block of that order around v.
Tessel0_task::Kind block_kind(Mword v, unsigned order)
{
  Unsigned8 *const memo = known.kind(v, order);
  if (memo)
    if (Unsigned8 const k = __atomic_load_n(memo, __ATOMIC_RELAXED))
      return Tessel0_task::Kind(k - 1);
  Tessel0_task::Kind const k = Tessel0_task::classify(v & ~(fit_pages(order) - 1), fit_pages(order));
  if (memo)
    __atomic_store_n(memo, Unsigned8(k + 1), __ATOMIC_RELAXED);
  return k;
}

// The info page is read-only (its clock code runs in user mode);
// everything else as the memory allows.
Page_attr attr_of(Tessel0_task::Kind k)
{
  if (k == Tessel0_task::Info_page)
    return Page_attr{Page_attr::Rx | Page_attr::U, Page_attr::Cached, 0};
  return Page_attr{Page_attr::Rwx | Page_attr::U,
                   k == Tessel0_task::Ram ? Page_attr::Cached : Page_attr::Device, 0};
}

}

namespace {

// How the KIP's reserved and conventional ranges meet [a, e).
Kip::Overlap scan(U64 a, U64 e)
{
  Kip *k = Kip::k();
  return k ? k->overlap(a, e) : Kip::Overlap();
}

}

Tessel0_task::Kind Tessel0_task::classify(Vpage first, Mword count)
{
  U64 const a = U64(first) << Config::PAGE_SHIFT;
  Kip::Overlap const o = scan(a, a + (U64(count) << Config::PAGE_SHIFT));
  if (o.resv_any)
    return o.resv_all ? Reserved : Mixed;
  if (o.ram_any)
    return o.ram_all ? Ram : Mixed;
  return Device;
}

Tessel0_task::Kind Tessel0_task::page_kind(Vpage v, unsigned *order)
{
  if (is_info_page(v))
    {
      *order = Config::PAGE_SHIFT;
      return Info_page;
    }
  // A 2 MB block's kind is learnt only below a 1 GB block of several
  // kinds: once it is one kind, it answers for its pages at once.
  if (Unsigned8 const k = __atomic_load_n(known.kind(v, Config::SUPERPAGE_SHIFT), __ATOMIC_RELAXED);
      k && Kind(k - 1) != Mixed)
    {
      *order = Config::SUPERPAGE_SHIFT;
      return Kind(k - 1);
    }
  Page_sizes const &ps = page_sizes();
  for (unsigned i = 0; i < ps.count(); ++i)
    {
      *order = ps[i];
      Kind const k = block_kind(v, *order);
      if (k != Mixed)
        return k;
    }
  // A 4 KB page only partly reserved or RAM (1 KB descriptors): any
  // reserved part keeps it out.
  *order = Config::PAGE_SHIFT;
  U64 const a = U64(v) << Config::PAGE_SHIFT;
  Kip::Overlap const o = scan(a, a + Config::PAGE_SIZE);
  return o.resv_any ? Reserved : o.ram_any ? Ram : Device;
}

bool Tessel0_task::v_lookup(Vpage virt, Phys_addr *phys, unsigned *order, Attr *attr)
{
  unsigned o;
  Kind const k = page_kind(virt, &o);
  *order = o;
  *phys = (virt & ~(fit_pages(o) - 1)) << Config::PAGE_SHIFT;
  if (k == Reserved)
    return false;
  if (attr)
    *attr = attr_of(k);
  return true;
}

bool Tessel0_task::resolve_fault(Address pfa)
{
  Vpage const v = pfa >> Config::PAGE_SHIFT;
  unsigned o;
  Kind const k = page_kind(v, &o);
  if (k == Reserved)
    return false;
  Attr const a = attr_of(k);
  // 2 MB blocks where the whole block is of one kind.
  if (o >= Config::SUPERPAGE_SHIFT)
    {
      Vpage const b = v & ~(fit_pages(Config::SUPERPAGE_SHIFT) - 1);
      Status const s = v_insert(b << Config::PAGE_SHIFT, b, Config::SUPERPAGE_SHIFT, a);
      if (s == Insert_no_memory)
        return false;
      // A range that already holds smaller mappings (the kernel's pages,
      // the UTCB area) gets the single page instead.
      if (s != Insert_conflict)
        return true;
    }
  Status const s = v_insert(v << Config::PAGE_SHIFT, v, Config::PAGE_SHIFT, a);
  // A conflict here is another page at this address: nothing to enter.
  return s != Insert_no_memory && s != Insert_conflict;
}

Tessel0_task::Tessel0_task(Ram_quota *q) : Task(q) { known.forget(); }

Tessel0_task *Tessel0_task::create(Ram_quota *q)
{
  void *m = alloc_object(q);
  if (!m)
    return nullptr;
  Tessel0_task *t = new (m) Tessel0_task(q);
  if (!t->alloc_space_tables() || t->map_kernel_user_pages() < 0)
    {
      delete static_cast<Task *>(t);
      return nullptr;
    }
  return t;
}

Kobject *create_vm_object(Ram_quota *q, Mem_space *, Zv::Msg_tag, Zv::Utcb *, int *err)
{
  *err = 12;
  void *m = Task::alloc_object(q);
  if (!m)
    return nullptr;
  Task *t = new (m) Task(q);
  if (!t->alloc_space_tables())
    {
      delete t;
      return nullptr;
    }
  return t;
}
