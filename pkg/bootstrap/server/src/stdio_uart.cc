/*
 * Connects standard output and key input to one shared UART pointer, which is null until
 * set_stdio_uart is called and is tested before each use.
 */
#include "stdio_uart.h"

#include "uart_base.h"

namespace {
Zv::Uart *stdio;
}

void set_stdio_uart(Zv::Uart *u) { stdio = u; }
Zv::Uart *uart() { return stdio; }

long stdio_write(int fd, char const *buf, unsigned long count)
{
  if (!stdio)
    return count;
  if (fd != 1 && fd != 2)
    return -1;

  for (unsigned long i = 0; i < count; ++i)
    {
      if (buf[i] == '\n')
        stdio->write("\r", 1, true);
      stdio->write(buf + i, 1, true);
    }
  return count;
}

int stdio_getchar()
{
  if (!stdio)
    return -1;
  int c;
  while ((c = stdio->get_char(false)) == -1)
    ;
  return c;
}
