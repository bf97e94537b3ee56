// The memory address space of a task: stage-2 translation of its 32-bit
// (intermediate physical) addresses, tagged in the TLB with a VMID.
#pragma once

#include "kassert.h"
#include "lpae.h"
#include "page_attr.h"
#include "per_cpu_data.h"
#include "proc.h"
#include "types.h"
#include "vmid_alloc.h"
#include "vttbr.h"

class Ram_quota;

class Mem_space
{
public:
  typedef Address Phys_addr;
  typedef Mword Vpage;                 // virtual address >> 12
  typedef Page_attr Attr;
  typedef Lpae::Pte Pte;

  enum Status
  {
    Insert_done = 0,
    Insert_conflict = 1,               // another mapping or a larger block is there
    Insert_upgraded = 2,               // same page, changed attributes
    Insert_no_memory = 3,
    Insert_unchanged = 4,
  };

  enum : Mword { Map_max_pages = 0x100000 };
  enum : Address { Kernel_lib_addr = 0xffffe000, Syscall_addr = 0xfffff000 };
  enum : unsigned { Dir_size = Lpae::L1_entries * sizeof(Pte), Table_size = 4096 };

  // Where table memory comes from and how the kernel reaches it: the
  // kernel heap, the shared 32-byte cache and the physical windows.
  struct Table_mem
  {
    void *(*alloc_table)();            // 4 KB, aligned to 4 KB
    void (*free_table)(void *);
    void *(*alloc_dir)();              // Dir_size bytes, aligned to them
    void (*free_dir)(void *);
    Address (*phys_to_virt)(Address);
    Address (*virt_to_phys)(Address);  // of kernel memory
  };
  static void set_table_mem(Table_mem const *m) { _mem = m; }
  static Table_mem const *table_mem() { return _mem; }

  // The registered page orders, largest first, and for each order 0-64
  // the largest registered one not above it (0 below the smallest).
  class Page_sizes
  {
  public:
    enum { Max_num_global_page_sizes = 5 };

    // The smallest size must be 4 KB or less and be added first.
    void add(unsigned order);
    void finish() { _glbl_page_sizes_finished = true; }
    bool finished() const { return _glbl_page_sizes_finished; }
    unsigned count() const { return _num_glbl_page_sizes; }
    unsigned operator[](unsigned i) const { return _glbl_page_sizes[i]; }
    unsigned fitting(unsigned order) const { return _fit[order < 64 ? order : 64]; }

  private:
    unsigned _glbl_page_sizes[Max_num_global_page_sizes] = {};
    unsigned _num_glbl_page_sizes = 0;
    bool _glbl_page_sizes_finished = false;
    Unsigned8 _fit[65] = {};
  };

  // An ordinary space; it has no tables before alloc_dir().
  explicit Mem_space(Ram_quota *q) : _quota(q) {}
  // The kernel's own space over its own table; it becomes the boot CPU's
  // current space.
  Mem_space(Ram_quota *q, Pte *dir);

  // The physical address behind va, or all-ones.
  virtual Address virt_to_phys(Address va);
  // The end of the mappable range, in pages.
  virtual Mword map_max_address() const { return Map_max_pages; }
  // Every out pointer may be null. The order is that of the entry where
  // the walk stopped, also for an empty area.
  virtual bool v_lookup(Vpage virt, Phys_addr *phys, unsigned *order, Attr *attr);
  // The root pager's space answers true.
  virtual bool is_identity_space() const { return false; }
  // Frees every table and gives the charges back.
  virtual ~Mem_space();

  // The first-level table, charged to the quota.
  bool alloc_dir();

  // Order 12, 21 or 30; phys and virt aligned to it.
  Status v_insert(Phys_addr phys, Vpage virt, unsigned order, Attr attr)
  { return insert(phys, virt, order, attr, false); }
  // The same into an empty place only: an entry there (or a larger block)
  // stays as it is and answers Insert_conflict. Lets the map code enter a
  // page without looking at the destination first.
  Status v_insert_new(Phys_addr phys, Vpage virt, unsigned order, Attr attr)
  { return insert(phys, virt, order, attr, true); }
  // Removes the entry at virt when rights has R, else takes X and W away
  // from it; answers the accessed and dirty state found (none).
  Unsigned8 v_delete(Vpage virt, unsigned order, Unsigned8 rights);

  // The kernel library page and the system-call page, read-only and
  // executable at the top of the space: 0, or -1 without table memory.
  int map_kernel_user_pages();
  static void set_syscall_page(void *kernel_addr);

  // Drops this space's TLB entries on all CPUs; nothing when it has never
  // run.
  void tlb_flush();
  // Drops the TLB entries of all guests at once (the map code's flush
  // batch, when it could not remember every space).
  static void tlb_flush_all_guests() { hw_tlb_flush_guests(); }

  // The address-space switch on cpu, interrupts off: a VMID of the current
  // generation, then VTTBR. Inline: every switch between tasks passes here.
  void make_current(unsigned cpu)
  {
    assert(Proc::irqs_disabled());
    Unsigned8 vmid;
    if (!_vmids.activate_current(&_vmid, _vmid_words.cpu(cpu), &vmid))
      vmid = renew_vmid(cpu);
    Vttbr::load(vttbr(vmid));
    _current.cpu(cpu) = this;
  }
  static Mem_space *current_mem_space(unsigned cpu) { return _current.cpu(cpu); }

  static void add_page_size(unsigned order) { _page_sizes.add(order); }
  // 4 KB, 2 MB, 1 GB; start-up stage 2, before the mapping database.
  static void register_page_sizes();
  static Page_sizes const &page_sizes() { return _page_sizes; }
  static void finish_page_sizes() { _page_sizes.finish(); }
  static unsigned fitting_page_order(unsigned order) { return _page_sizes.fitting(order); }

  // Per-CPU current space and VMID words for other CPUs; start-up
  // stage 2, with the per-CPU registrations.
  static void register_per_cpu();

  Unsigned8 kind() const { return _kind; }
  Ram_quota *ram_quota() const { return _quota; }
  Pte *dir() const { return _dir; }
  Address dir_phys() const { return _dir_phys; }
  Unsigned64 vmid_word() const { return __atomic_load_n(&_vmid, __ATOMIC_RELAXED); }

  void inc_ref() { __atomic_add_fetch(&_ref_cnt, 1, __ATOMIC_RELAXED); }
  // A reference on a space that may be on its way out: false, and none
  // taken, when the last one has gone already (its destructor runs).
  bool get_unless_dead()
  {
    Mword n = ref_cnt();
    do
      if (!n)
        return false;
    while (!__atomic_compare_exchange_n(&_ref_cnt, &n, n + 1, true, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED));
    return true;
  }
  // Answers the count left.
  Mword dec_ref() { return __atomic_sub_fetch(&_ref_cnt, 1, __ATOMIC_ACQ_REL); }
  Mword ref_cnt() const { return __atomic_load_n(&_ref_cnt, __ATOMIC_RELAXED); }

  Mem_space(Mem_space const &) = delete;
  Mem_space &operator=(Mem_space const &) = delete;

private:
  Status insert(Phys_addr phys, Vpage virt, unsigned order, Attr attr, bool only_new);
  Lpae_table::Walk walk(Address va, unsigned stop) const;
  // A zeroed table linked at e (an invalid entry seen as old): false
  // without memory; true also when another CPU linked one first.
  bool link_table(Pte *e, Pte old);
  Unsigned64 vttbr(Unsigned8 vmid) const { return _dir_phys | Unsigned64(vmid) << 48; }
  // The VMID's slow way: a new one, or the current generation's again.
  Unsigned8 renew_vmid(unsigned cpu);

  // The board's stage-2 registers (arm/mem_space-arm.cc).
  static void hw_tlb_flush_vmid(Unsigned64 vttbr);   // inner shareable
  static void hw_tlb_flush_guests();                 // this CPU, all VMIDs
  static Mword hw_online_cpus();

  Unsigned8 _kind = 0;
  Ram_quota *_quota;
  Pte *_dir = nullptr;
  Address _dir_phys = 0;
  Unsigned64 _vmid = Vmid_alloc::None;
  Mword _ref_cnt = 0;

  static Table_mem const *_mem;
  static Page_sizes _page_sizes;
  static Vmid_alloc _vmids;
  static Per_cpu<Vmid_alloc::Cpu_words> _vmid_words;
  static Per_cpu<Mem_space *> _current;
  static Phys_addr _syscall_page_phys;
};
