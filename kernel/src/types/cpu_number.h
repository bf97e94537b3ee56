// Logical CPU numbers: 0-15 are CPUs, 16 stands for no CPU.
#pragma once

#include "types.h"

struct Cpu_number
{
  enum : unsigned { Max_cpus = 16, Nil = 16 };

  static constexpr unsigned boot_cpu() { return 0; }
  static constexpr unsigned nil() { return Nil; }
};
