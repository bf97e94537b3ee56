/*
 * Builds the one kernel task in static storage, on the root quota and the caller's table; init
 * must run once, before the first kernel_task call, and both assert this.
 */
#include "kernel_task.h"

#include "ram_quota.h"

namespace {

// The holder: never destroyed.
alignas(Kernel_task) constinit char store[sizeof(Kernel_task)] = {};
constinit bool _constructed = false;

}

Kernel_task::Kernel_task(Mem_space::Pte *dir) : Task(Ram_quota::root, dir, Kernel_kind())
{}

void Kernel_task::init(Mem_space::Pte *kernel_dir)
{
  assert(!_constructed);
  _constructed = true;
  new (store) Kernel_task(kernel_dir);
}

Kernel_task *Kernel_task::kernel_task()
{
  assert(_constructed);
  return reinterpret_cast<Kernel_task *>(store);
}
