// The place prompt shared by the memory dump and the breakpoints.

#include "jdb_address_prompt.h"

#include <string.h>

#include "task.h"
#include "thread.h"

namespace {

char const addr_fmt[] = " addr=%C";

}

// One object serves the commands that read a place, so its fields outlive a command; step() resets
// them when a new input begins.
Jdb_address_prompt &Jdb_address_prompt::prompt()
{
  static Jdb_address_prompt p;
  return p;
}

// Both tests rely on the all-ones markers. Input of "p" and an address leaves _task null too, but
// _addr is set, so it falls through to the physical case.
Jdb_address Jdb_address_prompt::location() const
{
  if (!_task && _addr == No_address)
    return {Jdb_address::Kernel, 0};
  if (_space == No_space)
    return {Jdb_address::Phys, _addr};
  return {_space, _addr};
}

// Handles one character for step(). After "p" or a task, task_allowed is false, so a second "t" is
// passed over like other unknown keys.
Jdb_module::Action_code Jdb_address_prompt::take(char c, bool task_allowed, void *&args,
                                                 char const *&fmt, int &next_char)
{
  if (c == 't' && task_allowed)
    {
      // Over a prompt that already stands on the screen, "task=" takes
      // the place of "addr=".
      fmt = fmt && !strcmp(fmt, addr_fmt) ? " \b\b\b\b\b\btask=%q" : " task=%q";
      args = &_task;
      return Jdb_module::more_input;
    }
  if (c == 'p')
    {
      _space = No_space;
      _task = nullptr;
      Jdb::printf(" [phys-mem]");
      fmt = addr_fmt;
      args = &_second;
      return Jdb_module::more_input;
    }
  if (Jdb::is_hex(c))
    {
      // The digit was consumed as a character, so it goes back to the parser as the first digit of
      // the number: for 1f00, "%8x" starts with this 1.
      next_char = static_cast<unsigned char>(c);
      fmt = "%8x";
      args = &_addr;
      return Jdb_module::more_input_keep_char;
    }
  if (c == '\n' || c == '\r' || c == ' ')
    return Jdb_module::done;
  // Anything else is passed over.
  fmt = "%C";
  // args still points to the same character buffer, so the next key comes back to the same step.
  return Jdb_module::more_input;
}

// The buffer address in args tells which item the parser has just filled. The path is _first,
// optionally _task and _second, then _addr, which falls through to done.
Jdb_module::Action_code Jdb_address_prompt::step(void *&args, char const *&fmt, int &next_char)
{
  if (args == &_first)
    {
      _task = nullptr;
      Thread *t = Jdb::current_thread();
      // Without an explicit task the address belongs to the current thread's space, or to physical
      // memory when there is none.
      _space = t && t->space() ? reinterpret_cast<Mword>(t->space()) : No_space;
      _addr = No_address;
      return take(_first, true, args, fmt, next_char);
    }
  if (args == &_task)
    {
      Task *t = _task ? dyn_cast<Task>(_task) : nullptr;
      if (_task && !t)
        {
          Jdb::printf(" invalid task");
          _task = nullptr;
          return Jdb_module::error;
        }
      // The cast to Mem_space comes before the one to an integer, so that the number is the
      // address of that base. An empty task input selects physical memory.
      _space = t ? reinterpret_cast<Mword>(static_cast<Mem_space *>(t)) : No_space;
      fmt = addr_fmt;
      args = &_second;
      return Jdb_module::more_input;
    }
  if (args == &_second)
    {
      _first = _second;
      return take(_second, false, args, fmt, next_char);
    }
  // The address has been read.
  return Jdb_module::done;
}
