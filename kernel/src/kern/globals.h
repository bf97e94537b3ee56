// The initial kernel objects: the objects that exist once, from start-up,
// indexed by the capability slot at which the first tasks receive them
// (5 virtual log, 6 interrupt controller, 7 scheduler, 10 debugger).
#pragma once

#include "types.h"

class Kobject_interface;

class Initial_kobjects
{
public:
  enum : unsigned { First = 5, Last = 11, Max = Last + 1 };
  enum : unsigned { Log = 5, Icu = 6, Scheduler = 7, Iommu = 8, Jdb = 10, Smc = 11 };

  // Start-up: o is the object of slot c; a taken slot stops the kernel.
  static void register_obj(Kobject_interface *o, unsigned c);
  // The object of slot c; null when none.
  static Kobject_interface *obj(unsigned c) { return c < Max ? _v[c] : nullptr; }

  // Tests only: the slot is free again.
  static void forget(unsigned c) { if (c < Max) _v[c] = nullptr; }

private:
  static Kobject_interface *_v[Max];
};
