// Ways out of the boot loader. Every fatal stop prints its message, waits
// for a key and resets the board.
#pragma once

[[noreturn]] void panic(char const *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void reboot();
// The C library's exit(), which never runs exit handlers here.
[[noreturn]] void boot_exit(int code);
