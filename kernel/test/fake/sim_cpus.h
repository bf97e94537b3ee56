// Unit tests: simulated CPUs for the execution core. Each CPU gets its
// per-CPU area with freshly built scheduling objects; contexts live in
// 4 KB blocks of their own; the current context (and with it the current
// CPU) is set by the test. A context switch is recorded, runs an optional
// hook as the target and comes back at once, as if the target had
// switched back right away. Request IPIs are recorded instead of sent.
#pragma once

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "context.h"
#include "current_context.h"
#include "ipi.h"

class Kmem_alloc;

namespace Sim {

struct Sim_context : Context
{
  unsigned rearms = 0;
  unsigned migrations = 0;
  std::function<bool(Sim_context *)> on_migration;

  void rearm_timeout() override { ++rearms; }
  bool handle_migration() override
  {
    ++migrations;
    return on_migration ? on_migration(this) : false;
  }
};

struct Switch
{
  Context *from, *to;
  bool operator==(Switch const &) const = default;
};

struct Sent_ipi
{
  unsigned cpu;
  Ipi::Message msg;
  bool operator==(Sent_ipi const &) const = default;
};

inline std::vector<Switch> switches;
inline std::vector<Sent_ipi> ipis;
// Runs as `to` (the current context) after a switch from `from`.
inline std::function<void(Context *from, Context *to)> on_switch;

// CPUs 0..n-1 online, CPU 16 and the rest with areas but offline; the
// scheduling objects of all of them rebuilt; the clock at 0.
void setup(unsigned n);
// Frees every context made since setup.
void teardown();

// A context homed on (and last run on) home, in its own 4 KB block.
Sim_context *make_context(unsigned home, unsigned prio = 1, Mword state = Thread_ready);
// A CPU's kernel context: priority 0, ready, the CPU's current context.
Sim_context *make_kernel_context(unsigned cpu);

// The allocator behind the simulated CPUs' areas (a 16 MB test heap).
Kmem_alloc *heap();

inline void run(Context *c) { set_current(c); }

// Every test of simulated CPUs: n CPUs, interrupts off.
template<unsigned N>
struct Cpus : ::testing::Test
{
  void SetUp() override { setup(N); }
  void TearDown() override { teardown(); }
};

}
