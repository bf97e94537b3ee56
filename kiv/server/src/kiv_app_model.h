// One program the loader starts: its App_task, path and argument text,
// what the loader learns about it, its stack, and the operations on its
// region map, its memory and the kernel through which it comes to life.
#pragma once

#include <stdint.h>

#include "command_line.h"
#include "initial_stack.h"
#include "prog_start_info.h"

namespace Kiv {

class App_task;
class Dataspace;
class Name_space;

class Kiv_app_model
{
public:
  Kiv_app_model(App_task *app, Cstr path, Cstr args);

  // Attaches to the program's region map; a failure raises -12 with the
  // text.
  void attach(uint32_t addr, uint32_t size, Dataspace *ds, uint64_t offset, uint32_t flags,
              char const *text);
  // The region map's area reservation: 0 or the error code.
  long reserve_area(uint32_t *addr, uint32_t size, uint32_t flags, unsigned align);
  // A fresh dataspace from the program's allocator that lives as long as
  // the program; -12 with the text when none can be had.
  Dataspace *alloc_ds(uint32_t size, char const *text);

  // The stack's dataspace, and the initial stack over its last page.
  void make_stack();
  Dataspace *stack_ds() const { return _stack_ds; }
  Initial_stack &stack() { return _stack; }

  // Creates the task and its thread, hands over the capabilities and
  // starts the thread at the start address on the initial stack.
  void create_and_start();

  App_task *const app;
  Cstr const path;
  Cstr const args;
  Prog_start_info info;
  // Where the loader opens programs by path ("rom/..."); raises -2.
  Dataspace *(*open_file)(Cstr path);
  // The name space whose entries the program gets as named capabilities.
  Name_space const *names;

private:
  void prepare_caps();
  void map_named_caps(uint32_t task);

  Dataspace *_stack_ds = nullptr;
  Initial_stack _stack{nullptr, 0};
  uint32_t _parent = 0;
  uint32_t _region_map = 0;
};

}
