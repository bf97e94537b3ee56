// Up to four windows that translate between physical and kernel virtual
// addresses: the kernel image and the kernel heap regions.
#pragma once

#include "types.h"

class Pmem_window
{
public:
  enum { Max = 4 };

  static bool add(Address phys, Address virt, Address size);
  static Address phys_to_virt(Address phys);
  static Address virt_to_phys(Address virt);
  static void init_kernel_image();
  static unsigned count() { return _count; }
  static void reset() { _count = 0; }

private:
  struct Window { Address phys, virt, size_1; };
  static Window _w[Max];
  static unsigned _count;
};
