// Unit tests: what the fake board ends of the thread protocol recorded.
#pragma once

#include "thread.h"

struct Thread_object_fake
{
  static Mword tpidruro;               // the last value written
  static unsigned tpidruro_writes;
};
