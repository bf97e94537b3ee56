// Unit tests of the debugger: the kernel console with a scripted terminal
// (a UART console, output recorded) behind the debugger's own consoles,
// the debugger set up once per process. The test's keys are typed one at a
// time, each when the debugger waits for a key (so that polls during a
// listing see none); a wait after the last ends the test's command with
// Out_of_keys.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jdb.h"
#include "scripted_console.h"

namespace Jdb_env {

struct Out_of_keys {};

Scripted_console &terminal();

// What the board layer does for the debugger, played by the tests.
inline std::function<Address(Jdb_address, bool)> access_mem;
struct Coherent { Address addr; size_t size; };
inline std::vector<Coherent> coherent;
// The coprocessor registers read, by instruction; each reads as that.
inline std::vector<Unsigned32> cp15_reads;
// The frames with which the CPUs entered; null: not in.
inline Jdb_entry_frame *entry_frames[Cpu_number::Max_cpus];
// The kernel's code for the stack view's colours.
inline Address code_start, code_end;

struct Test : ::testing::Test
{
  void SetUp() override;
  void TearDown() override;

  // Keys for the next reads; "\r" and the like as they are.
  void keys(std::string const &k);
  void key(int k);
  void clear_keys();
  // What was written since the last call, line ends as "\n".
  std::string output();
};

}
