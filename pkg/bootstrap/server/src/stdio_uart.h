// The console UART behind the boot loader's standard output, standard
// error and getchar. Without one, output is discarded and counts as
// written, and no key can be read.
#pragma once

namespace Zv { class Uart; }

void set_stdio_uart(Zv::Uart *uart);
Zv::Uart *uart();

// write(2) on the console: a line feed goes out as "\r\n". Answers the
// count, or -1 for a descriptor other than 1 and 2.
long stdio_write(int fd, char const *buf, unsigned long count);
// The next key (the UART's data register value), or -1 without a UART.
int stdio_getchar();
