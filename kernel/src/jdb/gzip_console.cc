/*
 * Ties the life of a gzip file to the console's output enable bit: state() opens the file when the
 * bit gets set and closes it when it is cleared, and write() feeds it in between. Compressed text
 * comes back through raw_output(). The stream needs setup() before the first enable.
 */
#include "gzip_console.h"

#include <new>

#include "gzip_stream.h"
#include "kernel_console.h"
#include "kmem_alloc.h"
#include "panic.h"

constinit Console *Gzip_console::_uart;
constinit bool Gzip_console::_uart_looked_up;

namespace {

alignas(Gzip_console) char storage[sizeof(Gzip_console)];
constinit Gzip_console *console;

}

Gzip_console *Gzip_console::instance()
{
  if (!console)
    console = new (storage) Gzip_console();
  return console;
}

void Gzip_console::raw_output(char const *text, size_t len)
{
  if (_uart)
    _uart->write(text, len);
}

void Gzip_console::init()
{
  void *heap = Kmem_alloc::allocator()->alloc(Heap_size);
  if (!heap)
    panic("No memory for gzip heap");
  setup(heap);
  Kernel_console::console()->register_console(instance(), 0);
}

void Gzip_console::setup(void *heap) { gzip_init(heap, Heap_size, raw_output); }

void Gzip_console::state(Mword new_state)
{
  if ((new_state ^ _state) & Outenabled)
    {
      if (new_state & Outenabled)
        {
          // The flag is separate from the pointer so that a lookup that found no UART is not
          // repeated; raw_output() then drops the text.
          if (!_uart_looked_up)
            {
              _uart = Kernel_console::console()->find_console(Uart);
              _uart_looked_up = true;
            }
          gzip_open("jdb.gz");
          _open = true;
        }
      else if (_open)
        {
          gzip_close();
          _open = false;
        }
    }
  _state = new_state;
}

int Gzip_console::write(char const *text, size_t len)
{
  gzip_write(text, len);
  return int(len);
}
