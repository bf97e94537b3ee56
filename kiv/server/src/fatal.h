// The last-resort paths that end the root task.
#pragma once

namespace Kiv {

// "KIV: is terminating with <code>, very bad......" on standard output,
// then the thread blocks for ever. The C library's last step of every
// exit and abort.
[[noreturn]] void task_exit(int code);

// For failures before the C library and its streams work: the text
// (at most 244 bytes) straight to the kernel log, then an exception on
// the own thread, which nobody answers.
[[noreturn]] void abort_early(char const *text);

// The text of a failed assertion in function func, for abort_early.
#define KIV_STR_(x) #x
#define KIV_STR(x) KIV_STR_(x)
#define KIV_ASSERTION(func, expr) \
  "kiv: " __FILE__ ":" KIV_STR(__LINE__) ": " func ": Assertion `" expr "' failed.\n"

// The text straight to the kernel log, then exit code 1.
[[noreturn]] void fatal_log_exit(char const *text);

}

namespace Zv { class Runtime_error; }

namespace Kiv {

// The report of an exception that left start-up or the request loop, on
// the error stream; answers the exit code: 1 for exhausted memory, 127
// (an abort) for every other error.
int fatal_exception(Zv::Runtime_error const &e);

}
