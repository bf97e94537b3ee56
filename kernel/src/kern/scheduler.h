// The scheduler object (protocol -14): the CPUs that exist, moving a
// thread to a CPU with new scheduling parameters, a CPU's idle time. Its
// one software pin (ICU protocol, label -1) fires whenever an application
// CPU comes online.
#pragma once

#include <zv/msg_tag.h>
#include <zv/utcb.h>

#include "cpu_number.h"
#include "kobject.h"
#include "kobject_helper.h"
#include "one_pin_chip.h"
#include "types.h"

// A set of CPUs as requests name it: a word with the granularity g in bits
// 24-31 (above 24 counts as 24) and the offset in bits 0-23, rounded down
// to a multiple of 2^g, and a bitmap whose bit i stands for the 2^g CPUs
// from offset + i * 2^g. Only CPUs below 16 exist.
struct Cpu_set
{
  enum : unsigned { Max_granularity = 24, Map_bits = 32 };

  Mword word;
  Mword map;

  unsigned granularity() const
  {
    unsigned const g = word >> 24;
    return g > Max_granularity ? unsigned(Max_granularity) : g;
  }
  Mword offset() const { return (word & 0xffffff) & ~((Mword(1) << granularity()) - 1); }
  // In the set's range and its bit set.
  bool contains(unsigned cpu) const;
  // The lowest CPU of mask in the set, scanning upward from the offset;
  // Cpu_number::Nil when none.
  unsigned first_of(Mword mask) const;
};

class Scheduler : public Kobject_h<Scheduler>, public One_pin_chip
{
public:
  enum : long { Protocol = -14 };
  enum : Mword { Op_info = 0, Op_run_thread = 1, Op_idle_time = 2 };
  enum : Mword { Info_max_cpus = 16, Info_word_2 = 2 };

  static Kobject_type const Type;      // "Sched"

  // Enters the initial objects.
  Scheduler();
  ~Scheduler() override;
  // The object is static: its deleting destructor frees nothing.
  void operator delete(void *) {}

  Kobject_type const *kobject_type() const override { return &Type; }
  Zv::Msg_tag kinvoke(Mword flags, Mword rights, Kernel_entry_frame *f, Zv::Utcb const *in,
                      Zv::Utcb *out);

  // The present CPUs from the set's offset, bit k >> g for CPU offset + k.
  static Mword info_map(Cpu_set const &s, Mword present);
  // Where run thread moves a thread: its home CPU when online and in the
  // set, else the current CPU when in the set, else the first present CPU
  // of the set; Cpu_number::Nil when none.
  static unsigned target_cpu(Cpu_set const &s, unsigned home, unsigned current, Mword online,
                             Mword present);

  // Start-up: the kernel's one scheduler object.
  static void init();
  static Scheduler *scheduler();
  // An application CPU finished its start: the pin fires.
  static void cpu_online();

private:
  Zv::Msg_tag info(Zv::Msg_tag tag, Zv::Utcb const *in, Zv::Utcb *out);
  Zv::Msg_tag run_thread(Zv::Msg_tag tag, Mword rights, Zv::Utcb const *in, Zv::Utcb *out);
  Zv::Msg_tag idle_time(Zv::Msg_tag tag, Zv::Utcb const *in, Zv::Utcb *out);
};
