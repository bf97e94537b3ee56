// The boot loader's init table: functions that __main runs after the C++
// constructors, in the order of their keys (one function per key).
#pragma once

#define BOOTSTRAP_INIT(key, fn) \
  __attribute__((used, section(".bootstrap_init." #key))) \
  static void (*const bootstrap_init_##key)() = fn
