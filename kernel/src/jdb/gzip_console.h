// The console that compresses: everything written to it while its output
// is enabled goes into one gzip file on the UART (gzip_stream.h). It is
// enabled only by the kernel console's exclusive mode for its kind, which
// silences every other console, and the end of that mode ends the file.
#pragma once

#include "console.h"

class Gzip_console : public Console
{
public:
  enum : size_t { Heap_size = 0x1c000 };

  constexpr Gzip_console() : Console(0) {}

  void state(Mword new_state) override;
  int write(char const *text, size_t len) override;
  Mword get_attributes() const override { return Gzip | Out; }
  using Console::state;

  // Start-up: the stream's heap, and the console registered first and
  // disabled.
  static void init();
  // The stream over heap (Heap_size bytes), written to the UART.
  static void setup(void *heap);
  // Built on the first call.
  static Gzip_console *instance();

private:
  static void raw_output(char const *text, size_t len);

  bool _open = false;
  static Console *_uart;
  static bool _uart_looked_up;
};
