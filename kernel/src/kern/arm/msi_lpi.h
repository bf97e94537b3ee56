// One message-signalled interrupt of the MSI chip: its LPI, the device of
// the interrupt translation service it is bound to and the CPU it goes to.
#pragma once

#include "spin_lock.h"
#include "types.h"

class Gic_its;
class Its_device;
struct Its_collection;

struct Msi_lpi
{
  enum : unsigned { No_cpu = ~0U };

  explicit constexpr Msi_lpi(Unsigned32 index) : index(index) {}

  // The event ID of the MSI at its device, and its LPI's index: INTID
  // index + 8192. The ITS changes device and collection.
  Unsigned32 const index;
  Spin_lock lock;
  Its_device *device = nullptr;
  Its_collection *collection = nullptr;
  unsigned cpu = No_cpu;
  bool enabled = false;
  Gic_its *its = nullptr;
};
