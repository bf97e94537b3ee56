// The kernel's own task: the task of the kernel thread and the idle
// threads. Its memory space is the kernel's translation table; it has no
// capability table and no kernel-user memory, and it exists once, from
// start-up stage 2, for the whole run.
#pragma once

#include "task.h"

class Kernel_task : public Task
{
public:
  // Start-up stage 2: builds the kernel task on the kernel's table, which
  // becomes the boot CPU's current space. Once only.
  static void init(Mem_space::Pte *kernel_dir);
  static Kernel_task *kernel_task();

private:
  explicit Kernel_task(Mem_space::Pte *dir);
};
