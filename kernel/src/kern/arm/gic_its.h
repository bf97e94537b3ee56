// The GICv3 interrupt translation service: turns a device's write of an
// event ID into its translation register into an LPI on the CPU of the
// event's collection. The kernel keeps one collection per CPU (its ID is
// the CPU number) and maps the events of the MSI chip as devices bind
// them.
#pragma once

#include <io_register_block.h>

#include "cpu_number.h"
#include "gic_mem_chunk.h"
#include "irq_mgr.h"
#include "its_command.h"
#include "spin_lock.h"
#include "types.h"

class Its_device;
struct Msi_lpi;

struct Its_collection
{
  enum : Unsigned32 { Unmapped = 17 };

  bool is_valid() const { return __atomic_load_n(&id, __ATOMIC_ACQUIRE) != Unmapped; }

  Unsigned32 id = Unmapped;
  Unsigned64 target = 0;                 // RDbase of MAPC and SYNC
};

class Gic_its
{
public:
  enum : unsigned long
  {
    GITS_CTLR = 0x0000,
    GITS_TYPER = 0x0008,
    GITS_CBASER = 0x0080,
    GITS_CWRITER = 0x0088,
    GITS_CREADR = 0x0090,
    GITS_BASER = 0x0100,
    GITS_PIDR2 = 0xffe8,
    GITS_TRANSLATER = 0x10040,
  };

  enum : Unsigned32
  {
    Ctlr_enabled = 1,
    Ctlr_quiescent = 0x80000000,
    Queue_size = 0x10000,
    Max_devices = 64,
    Nr_collections = Cpu_number::Max_cpus,
    Poll_limit = 5000000,
  };

  enum : int { E_range = -34, E_nomem = -12 };

  constexpr Gic_its() = default;

  // Probes and sets up the ITS whose registers regs reaches at physical
  // address phys; nr_lpis events per device.
  void init(Zv::Io_register_block const *regs, Address phys, unsigned nr_lpis);

  // cpu's collection, at its redistributor (physical address rd_phys,
  // processor number proc).
  void map_collection(unsigned cpu, Address rd_phys, unsigned proc);
  // Queues cmd (and a SYNC to col when given) and waits until the ITS has
  // run it; a full or stuck queue only warns.
  void send_command(Its_command const &cmd, Its_collection const *col = nullptr);

  // Binds lpi to device dev and fills the message the device must write:
  // 0, E_range for a device ID beyond the table, E_nomem.
  int bind_lpi(Msi_lpi *lpi, Unsigned32 dev, Irq_mgr::Msi_info *msg);
  // Maps or moves lpi's event to cpu's collection.
  void assign_lpi(Msi_lpi *lpi, unsigned cpu);
  // Discards lpi's translation and forgets its collection; a device
  // without MSIs goes.
  void unbind_lpi(Msi_lpi *lpi);

  Its_collection const *collection(unsigned cpu) const { return &_cols[cpu]; }
  unsigned nr_devices() const { return _nr_devices; }
  Unsigned32 max_device() const { return _max_dev; }

private:
  struct Table
  {
    unsigned type = 0;                   // 1 devices, 4 collections
    Gic_mem_chunk mem;
    Unsigned32 page_size = 0;
    Unsigned32 entry_size = 0;
    bool indirect = false;
  };

  enum : unsigned { Type_devices = 1, Type_collections = 4, Nr_tables = 8 };

  void disable();
  void setup_table(unsigned n, Unsigned64 typer);
  void setup_queue();
  // Takes the next free slot, waiting while the queue is full; null when
  // it stays full. Queue lock held.
  Its_command *alloc_slot();
  void write_slot(Its_command *slot, Its_command const &cmd);
  bool ensure_device_page(Unsigned32 dev);
  // Device lock held: the device with that ID, made when none exists.
  Its_device *device(Unsigned32 dev);
  bool setup_itt(Its_device *d);
  // Device lock held; keeps the collection, so that an MSI moving to
  // another device keeps its CPU.
  void unbind_locked(Msi_lpi *lpi);
  void free_device(Its_device *d);

  Zv::Io_register_block const *_regs = nullptr;
  Address _phys = 0;
  Its_collection _cols[Nr_collections];
  bool _pta = false;
  unsigned _nr_lpis = 0;
  Table _tables[Nr_tables];
  Table *_dev_table = nullptr;
  Gic_mem_chunk _queue;
  Unsigned32 _write = 0;
  Spin_lock _queue_lock;
  unsigned _itt_entry_size = 0;
  Unsigned32 _max_dev = 0;
  Its_device *_devices = nullptr;
  unsigned _nr_devices = 0;
  Spin_lock _dev_lock;
};
