// Internal consistency checks. A failed one stops the kernel (debugger
// first, when there is one).
#pragma once

[[noreturn]] void assert_fail(char const *expression, char const *file, unsigned line,
                              void const *caller);

#undef assert
#define assert(expr) \
  ((expr) ? (void)0 : assert_fail(#expr, __FILE__, __LINE__, __builtin_return_address(0)))
