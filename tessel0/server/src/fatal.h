// The root pager's ways to stop: a fatal message to the kernel log and an
// exception on its own thread, which nobody answers; or a wait for ever.
#pragma once

#include "ipc_layer.h"

// The IPC layer the stops go through; set once at start.
void set_fatal_ipc(Ipc_layer *ipc);

[[noreturn]] void tessel0_fatal(char const *msg, unsigned len);
// "<file>:<line>: <function>: Assertion `<expr>' failed.\n", then fatal.
[[noreturn]] void tessel0_assert_fail(char const *expr, char const *file, unsigned line,
                                      char const *function);
// Receives from nobody, for ever.
[[noreturn]] void tessel0_sleep_forever();

#define T0_ASSERT(expr) \
  ((expr) ? (void)0 : tessel0_assert_fail(#expr, __FILE__, __LINE__, __func__))
