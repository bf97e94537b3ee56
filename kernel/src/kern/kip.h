// The kernel's view of the kernel info page.
#pragma once

#include <zv/kip.h>

#include "types.h"

class Kip : public zv_kernel_info_t
{
public:
  typedef Zv::Kip::Mem_desc Mem_desc;

  static Kip *k() { return _kip; }
  // Stage 2: keep the page and fill in what the kernel knows.
  static void init(Kip *page);
  static void add_mem_desc(Kip *kip, Mem_desc const &d);
  // The clock-reading routines for user code, and the timer scaling words.
  static void install_clock_code(Mword const scale[4]);

  // The 64-bit clock in microseconds, read and written in one access so
  // that no reader sees half an update.
  Unsigned64 clock_us() const { return __atomic_load_n(&clock, __ATOMIC_RELAXED); }
  void set_clock_us(Unsigned64 v) { __atomic_store_n(&clock, v, __ATOMIC_RELAXED); }
  void add_clock_us(Unsigned64 d) { set_clock_us(clock_us() + d); }

  // The debugger's printers of the page (jdb/kip_print.cc).
  static void print(Kip *kip);
  static void print_mem_descs(Kip *kip);
  static void print_mem_desc(Mem_desc const *d);
  static void print_features(Kip const *kip);
  using zv_kernel_info_t::version_string;
  static char const *version_string(Kip const *kip) { return kip->version_string(); }

  Mem_desc *mem_desc_begin() { return mem_descs(); }
  Mem_desc *mem_desc_end() { return mem_descs() + num_mem_descs(); }

  // How the physical descriptors of reserved memory and of RAM
  // (conventional memory) meet [start, end): any of them, or one whole.
  struct Overlap
  {
    bool resv_any = false, resv_all = false, ram_any = false, ram_all = false;
  };
  Overlap overlap(Unsigned64 start, Unsigned64 end);

private:
  static Kip *_kip;
};

static_assert(sizeof(Kip) == sizeof(zv_kernel_info_t));
