/*
 * Drives a GIC Interrupt Translation Service, which turns the message writes of devices into LPIs.
 * Initialisation gives it tables and a command queue in memory and enables it; after that its
 * mappings change through queued commands, serialised by the queue lock. Each CPU gets a
 * collection, and an LPI is routed once it has both a device and a collection, whichever comes
 * first. Device records appear with their first LPI and go with the last one, under the device
 * lock.
 */
#include "gic_its.h"

#include <new>
#include <stdio.h>

#include "gic_reg64.h"
#include "its_device.h"
#include "kassert.h"
#include "kmem_slab.h"
#include "msi_lpi.h"
#include "panic.h"
#include "warn.h"

namespace {

constinit Static_kmem_slab device_slab;

enum : Unsigned64
{
  Baser_share_shift = 10,
  Baser_cache_shift = 59,
  Baser_cache = Unsigned64(7) << Baser_cache_shift,
  Baser_indirect = Unsigned64(1) << 62,
  Baser_valid = Unsigned64(1) << 63,
  Baser_page_size = Unsigned64(3) << 8,
  Baser_max_pages = 256,
  Page_4k = 0x1000,
};

// Rounds down: 100 gives 6, and both 0 and 1 give 0.
unsigned log2u(Unsigned64 v)
{
  unsigned r = 0;
  while (v >>= 1)
    ++r;
  return r;
}

Unsigned64 div_up(Unsigned64 a, Unsigned64 b) { return (a + b - 1) / b; }

}

void Gic_its::init(Zv::Io_register_block const *regs, Address phys, unsigned nr_lpis)
{
  _regs = regs;
  _phys = phys;
  unsigned const rev = (regs->read32(GITS_PIDR2) >> 4) & 0xf;
  if (rev != 3 && rev != 4)
    panic("ITS: Version %u is not supported.\n", rev);
  // The table and queue registers may only be changed while the ITS is off, and firmware may have
  // left it running.
  disable();

  device_slab.init(sizeof(Its_device), alignof(Its_device), "Its_device");
  Unsigned64 const typer = Gic_reg64::read(_regs, GITS_TYPER);
  unsigned const dev_bits = ((typer >> 13) & 0x1f) + 1;
  // The field holds the width minus one, so 0xf means 16 bits and a highest ID of 0xffff. A width
  // of 32 would overflow the shift and is handled apart.
  _max_dev = dev_bits >= 32 ? ~0U : (Unsigned32(1) << dev_bits) - 1;
  _pta = typer & (1U << 19);
  _itt_entry_size = ((typer >> 4) & 0xf) + 1;
  Unsigned64 const events = Unsigned64(1) << (((typer >> 8) & 0x1f) + 1);
  if (events < nr_lpis)
    printf(WARN_PREFIX "ITS: Number of LPIs %u exceeds number of supported EventIDs %llu.\n",
           nr_lpis, static_cast<unsigned long long>(events));
  _nr_lpis = nr_lpis;

  Unsigned32 const ctlr = regs->read32(GITS_CTLR);
  if ((ctlr & Ctlr_enabled) || !(ctlr & Ctlr_quiescent))
    panic("ITS: Not in quiescent state.\n");

  for (unsigned n = 0; n < Nr_tables; ++n)
    setup_table(n, typer);
  if (!_dev_table)
    panic("ITS: No device table detected.\n");
  setup_queue();

  regs->write32(GITS_CTLR, (ctlr & ~0x101U) | Ctlr_enabled);
  printf("ITS: %lx rev=%x num_lpis=%u num_cols=%u num_devs=%u dev_bits=%u\n",
         regs->addr(0), rev, nr_lpis, unsigned(Nr_collections), unsigned(Max_devices), dev_bits);
}

void Gic_its::disable()
{
  Unsigned32 ctlr = _regs->read32(GITS_CTLR);
  if (!(ctlr & Ctlr_enabled) && (ctlr & Ctlr_quiescent))
    return;
  _regs->write32(GITS_CTLR, ctlr & ~0x101U);
  // Clearing the enable bit does not stop the ITS at once; it reports quiescence when outstanding
  // work is done. The wait is bounded and ends in a panic, since its tables must not be replaced
  // while in use.
  for (unsigned i = 0; i < Poll_limit && !(ctlr & Ctlr_quiescent); ++i)
    {
      Proc::pause();
      ctlr = _regs->read32(GITS_CTLR);
    }
  if (!(ctlr & Ctlr_quiescent))
    panic("ITS: Trying to disable: Not in quiescent state!\n");
  puts("ITS: Disabled.");
}

// A base register's table; the device table is two-level when a flat one
// would be larger than 64 KB.
void Gic_its::setup_table(unsigned n, Unsigned64 typer)
{
  unsigned long const reg = GITS_BASER + 8 * n;
  Unsigned64 v = Gic_reg64::read(_regs, reg);
  unsigned const esize = ((v >> 48) & 0x1f) + 1;
  unsigned const type = (v >> 56) & 7;
  unsigned const dev_bits = ((typer >> 13) & 0x1f) + 1;
  Unsigned64 size;
  bool indirect = false;
  switch (type)
    {
    case 0:
    case 2:
      return;
    case Type_devices:
      size = (Unsigned64(1) << dev_bits) * esize;
      // With 16 ID bits and 8-byte entries a flat table would take 512 KB and becomes two-level;
      // 13 bits give exactly 64 KB and stay flat.
      indirect = size > 0x10000;
      break;
    case Type_collections:
      if (((typer >> 24) & 0xff) >= Nr_collections)
        return;                          // the ITS holds them itself
      size = Unsigned64(Nr_collections) * esize;
      break;
    default:
      printf(WARN_PREFIX "ITS: Skip allocation of table with unknown type=%u.\n", type);
      return;
    }

  // The smallest page the ITS takes.
  Gic_reg64::write(_regs, reg, v & ~Baser_page_size);
  // An ITS may support only some page sizes, so the field is read back to learn which one it
  // accepted.
  v = Gic_reg64::read(_regs, reg);
  unsigned const psz = (v >> 8) & 3;
  Unsigned32 const page = psz == 0 ? 0x1000 : psz == 1 ? 0x4000 : 0x10000;

  Unsigned64 bytes;
  if (!indirect)
    bytes = round_up<Unsigned64>(size, page);
  else
    {
      // A first-level entry takes 8 bytes and covers one second-level page. For 16 ID bits, 8-byte
      // entries and 4 KB pages that is 65536 / 512 = 128 second-level pages, whose pointers fit
      // into one 4 KB page.
      Unsigned64 const l2_pages = div_up(Unsigned64(1) << dev_bits, page / esize);
      bytes = div_up(l2_pages, page / 8) * page;
    }

  Table &t = _tables[n];
  if (!t.mem.alloc(bytes, page))
    panic("ITS: Failed to allocate table of type=%u and size=0x%llx.\n", type,
          static_cast<unsigned long long>(bytes));
  Unsigned64 const pages = bytes / page;
  // The register's size field has eight bits and holds the page count minus one.
  assert(pages <= Baser_max_pages);

  unsigned const share = t.mem.shareability(), cache = t.mem.cacheability();
  Unsigned64 const w = (t.mem.phys() & 0xfffff000U) | (pages - 1) | Unsigned64(psz) << 8
                       | Unsigned64(share) << Baser_share_shift
                       | (v & 0xffff000000000000ULL & ~(Baser_cache | Baser_indirect))
                       | Unsigned64(cache) << Baser_cache_shift
                       | (indirect ? Unsigned64(Baser_indirect) : 0) | Baser_valid;
  Gic_reg64::write(_regs, reg, w);
  t.mem.negotiate(_regs, reg, Baser_cache_shift);
  t.mem.make_coherent();
  Unsigned64 const r = Gic_reg64::read(_regs, reg);

  t.type = type;
  t.page_size = page;
  t.entry_size = esize;
  // The indirect bit stays zero on an ITS without two-level tables, so only the value read back
  // tells which layout it uses.
  t.indirect = indirect && (r & Baser_indirect);
  if (type == Type_devices)
    {
      _dev_table = &t;
      // An ITS without two-level tables gets as many device IDs as the
      // flat table holds, so that it never writes beyond it.
      if (indirect && !t.indirect)
        {
          // One 4 KB page used flat with 8-byte entries holds 512 IDs, so the highest becomes 511;
          // bind_lpi() refuses those above.
          Unsigned64 const ids = bytes / esize;
          if (ids - 1 < _max_dev)
            _max_dev = Unsigned32(ids - 1);
        }
    }
}

void Gic_its::setup_queue()
{
  if (!_queue.alloc(Queue_size, Queue_size))
    panic("ITS: Failed to allocate command queue.\n");
  Gic_reg64::write(_regs, GITS_CBASER,
                   _queue.phys() | Unsigned64(_queue.shareability()) << Baser_share_shift
                   | (Unsigned64(Queue_size) / Page_4k - 1)
                   | Unsigned64(_queue.cacheability()) << Baser_cache_shift | Baser_valid);
  _queue.negotiate(_regs, GITS_CBASER, Baser_cache_shift);
  // Writing CBASER also resets the ITS's read offset to zero, so equal offsets start the queue
  // empty.
  _write = 0;
  Gic_reg64::write(_regs, GITS_CWRITER, 0);
}

// ------------------------------------------------------------ commands

Its_command *Gic_its::alloc_slot()
{
  // The caller holds the queue lock. One slot always stays unused: if the writer caught up with
  // the reader, a full queue would look empty. The mask keeps the offset of a 32-byte command and
  // drops the status bit below it. On a timeout _write is unchanged.
  Unsigned32 const next = (_write + sizeof(Its_command)) % Queue_size;
  for (unsigned i = 0; next == (_regs->read32(GITS_CREADR) & 0xfffe0); ++i)
    {
      if (i == Poll_limit)
        {
          printf(WARN_PREFIX "ITS: Command slot allocation timed out!\n");
          return nullptr;
        }
      Proc::pause();
    }
  Its_command *slot = _queue.virt<Its_command>() + _write / sizeof(Its_command);
  _write = next;
  return slot;
}

void Gic_its::write_slot(Its_command *slot, Its_command const &cmd)
{
  *slot = cmd;
  // The command must be visible to the ITS before CWRITER moves past it.
  _queue.make_coherent(slot, slot + 1);
}

// With a collection, a SYNC for its target follows, so that the command's effects have reached
// that redistributor when the wait ends. If no slot is left for the SYNC, the command goes out
// alone.
void Gic_its::send_command(Its_command const &cmd, Its_collection const *col)
{
  Proc::Status s = _queue_lock.lock_save();
  Its_command *slot = alloc_slot();
  if (!slot)
    {
      _queue_lock.unlock_restore(s);
      return;
    }
  write_slot(slot, cmd);
  unsigned k = 1;
  if (col)
    {
      assert(col->is_valid());
      if (Its_command *sync = alloc_slot())
        {
          write_slot(sync, Its_command::sync(col->target));
          k = 2;
        }
    }
  // Taken under the lock, because other CPUs may advance _write as soon as it is released; the
  // wait below runs unlocked.
  Unsigned32 const w = _write;
  _regs->write32(GITS_CWRITER, w);
  _queue_lock.unlock_restore(s);

  // Ours are done once the reader has left the k slots before w behind,
  // whatever others queued after them.
  for (unsigned i = 0; i < Poll_limit; ++i)
    {
      Unsigned32 const r = _regs->read32(GITS_CREADR) & 0xfffe0;
      // Say w is 0x40 and k is 2: a reader at 0 or 0x20 is 64 or 32 bytes behind, so the wait goes
      // on. At 0x40 nothing is left, and at 0x60 the difference wraps to almost the whole queue,
      // which also means done.
      Unsigned32 const behind = (w - r) % Queue_size;
      if (!behind || behind > k * sizeof(Its_command))
        return;
      Proc::pause();
    }
  printf(WARN_PREFIX "ITS: Command execution timed out!\n");
}

void Gic_its::map_collection(unsigned cpu, Address rd_phys, unsigned proc)
{
  assert(cpu < Nr_collections);
  Its_collection c;
  c.id = cpu;
  // The PTA bit decides how targets are named: by the redistributor's physical address in 64 KB
  // units, or by its processor number from bit 16 up.
  c.target = _pta ? Unsigned64(rd_phys & ~0xffffU) : Unsigned64(proc) << 16;
  send_command(Its_command::mapc(cpu, c.target), &c);
  send_command(Its_command::invall(cpu), &c);
  _cols[cpu].target = c.target;
  // The shared entry is filled only after both commands, and its id last with release order, so
  // the target is in place before the id can be seen.
  __atomic_store_n(&_cols[cpu].id, cpu, __ATOMIC_RELEASE);
}

// ------------------------------------------------------- devices and MSIs

bool Gic_its::ensure_device_page(Unsigned32 dev)
{
  Table *t = _dev_table;
  if (!t->indirect)
    return true;
  // With 4 KB pages and 8-byte entries a page covers 512 IDs, so device 0x1234 uses first-level
  // entry 9.
  Unsigned64 *l1 = t->mem.virt<Unsigned64>() + dev / (t->page_size / t->entry_size);
  if (*l1 & Baser_valid)
    return true;
  Gic_mem_chunk page;
  if (!page.alloc(t->page_size, t->page_size))
    {
      printf(WARN_PREFIX "ITS: Failed to allocate second-level table of type=%u.\n", t->type);
      return false;
    }
  page.set_attrs(t->mem.shareability(), t->mem.cacheability());
  page.make_coherent();
  // Kept for good: the ITS may write device entries there from now on.
  *l1 = page.phys() | Baser_valid;
  // The new page was made coherent before the entry that points to it, so the ITS cannot follow
  // the pointer to stale contents.
  t->mem.make_coherent(l1, l1 + 1);
  return true;
}

bool Gic_its::setup_itt(Its_device *d)
{
  assert(!d->itt.is_valid());
  // One entry per LPI index, as any LPI may be bound to any device. The 256-byte alignment is what
  // MAPD requires of the table's address.
  size_t bytes = size_t(_nr_lpis) * _itt_entry_size;
  if (bytes < Buddy_alloc::Min_size)
    bytes = Buddy_alloc::Min_size;
  if (!d->itt.alloc(bytes, 256))
    return false;
  // Must succeed before MAPD, which makes the ITS write the device's entry into that page. On
  // failure only the translation table is given back.
  if (!ensure_device_page(d->id))
    {
      d->itt.free();
      return false;
    }
  d->itt.set_attrs(_dev_table->mem.shareability(), _dev_table->mem.cacheability());
  d->itt.make_coherent();
  send_command(Its_command::mapd(d->id, log2u(_nr_lpis), d->itt.phys()));
  return true;
}

// Finds or creates the record; the caller holds the device lock. A new one is linked in only once
// its translation table is set up, so the error paths need no unlinking. It is returned with no
// LPI counted yet; the caller adds its own.
Its_device *Gic_its::device(Unsigned32 dev)
{
  for (Its_device *d = _devices; d; d = d->next)
    if (d->id == dev)
      return d;

  if (_nr_devices >= Max_devices)
    {
      printf(WARN_PREFIX "ITS: Failed to allocate device %x, max device limit reached!\n", unsigned(dev));
      return nullptr;
    }
  void *m = device_slab.alloc();
  if (!m)
    {
      printf(WARN_PREFIX "ITS: Failed to allocate device %x!\n", unsigned(dev));
      return nullptr;
    }
  Its_device *d = new (m) Its_device(dev, this);
  if (!setup_itt(d))
    {
      printf(WARN_PREFIX "ITS: Failed to setup ITT for device %x!\n", unsigned(dev));
      d->~Its_device();
      device_slab.free(m);
      return nullptr;
    }
  d->next = _devices;
  // pprev points at whichever pointer leads to this record, the list head or a next field, so
  // free_device() unlinks without a search or a special case for the head.
  d->pprev = &_devices;
  if (_devices)
    _devices->pprev = &d->next;
  _devices = d;
  ++_nr_devices;
  return d;
}

void Gic_its::free_device(Its_device *d)
{
  assert(d->lpi_count == 0);
  if (d->itt.is_valid())
    {
      // The ITS uses the translation table until the device is unmapped, so this has to come
      // before its memory is freed.
      send_command(Its_command::unmapd(d->id));
      d->itt.free();
    }
  *d->pprev = d->next;
  if (d->next)
    d->next->pprev = d->pprev;
  d->~Its_device();
  device_slab.free(d);
  --_nr_devices;
}

int Gic_its::bind_lpi(Msi_lpi *lpi, Unsigned32 dev, Irq_mgr::Msi_info *msg)
{
  if (dev > _max_dev)
    {
      printf(WARN_PREFIX "ITS: 0x%x is not a valid DeviceID!\n", unsigned(dev));
      return E_range;
    }
  if (!lpi->device || lpi->device->id != dev)
    {
      Lock_guard g(_dev_lock);
      // Leaves the old device first, which may free its record. If no new one can be had, the LPI
      // stays without a device but keeps its collection.
      unbind_locked(lpi);
      Its_device *d = device(dev);
      if (!d)
        return E_nomem;
      assert(lpi->device == nullptr);
      lpi->device = d;
      ++d->lpi_count;
      // Without a collection there is no target to map to yet; assign_lpi() then sends the
      // mapping.
      if (Its_collection const *c = lpi->collection)
        send_command(Its_command::mapti(dev, lpi->index, c->id), c);
    }
  msg->addr = _phys + GITS_TRANSLATER;
  // The device writes this event number to the translation register; it is the LPI's index,
  // without Lpi_base.
  msg->data = lpi->index;
  return 0;
}

void Gic_its::assign_lpi(Msi_lpi *lpi, unsigned cpu)
{
  if (cpu >= Nr_collections || !_cols[cpu].is_valid())
    {
      printf(WARN_PREFIX "ITS: Tried to assign LPI %u to uninitialized CPU %u.\n",
             unsigned(lpi->index + Its_command::Lpi_base), cpu);
      return;
    }
  Its_collection *c = &_cols[cpu];
  if (lpi->collection == c)
    return;
  if (lpi->device)
    {
      // An event that is already mapped is moved; one that had no collection until now gets its
      // first mapping. Without a device only the choice is stored, for bind_lpi() to use.
      if (lpi->collection)
        send_command(Its_command::movi(lpi->device->id, lpi->index, c->id), c);
      else
        send_command(Its_command::mapti(lpi->device->id, lpi->index, c->id), c);
    }
  lpi->collection = c;
}

// The caller holds the device lock. The collection is kept, so bind_lpi() can map the LPI to
// another device for the same CPU.
void Gic_its::unbind_locked(Msi_lpi *lpi)
{
  Its_device *d = lpi->device;
  if (!d)
    return;
  // Only an LPI with both device and collection was ever mapped, so only then is there something
  // to discard. It must go out before the device may be freed.
  if (lpi->collection)
    send_command(Its_command::discard(d->id, lpi->index));
  lpi->device = nullptr;
  if (--d->lpi_count == 0)
    free_device(d);
}

void Gic_its::unbind_lpi(Msi_lpi *lpi)
{
  Lock_guard g(_dev_lock);
  unbind_locked(lpi);
  // Forgotten too, or a later assign_lpi() to the same CPU would return early.
  lpi->collection = nullptr;
}
