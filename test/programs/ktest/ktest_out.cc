#include "ktest_out.h"

#include <new>

#include "io_register_block.h"
#include "uart_pl011.h"

namespace {

// Built by init_out: user programs run no static constructors.
alignas(Zv::Io_register_block_mmio) char regs_mem[sizeof(Zv::Io_register_block_mmio)];
alignas(Zv::Uart_pl011) char uart_mem[sizeof(Zv::Uart_pl011)];
Zv::Uart_pl011 *uart;

class Line_backend : public Zv::IOBackend
{
public:
  void write(char const *text, int len) override
  {
    int start = 0;
    for (int i = 0; i < len; ++i)
      if (text[i] == '\n')
        {
          uart->write(text + start, i - start);
          uart->write("\r\n", 2);
          start = i + 1;
        }
    uart->write(text + start, len - start);
  }
};

alignas(Line_backend) char backend_mem[sizeof(Line_backend)];

}

Zv::BasicOStream Ktest::out;

void Ktest::init_out()
{
  auto *regs = new (regs_mem) Zv::Io_register_block_mmio(Ktest::Uart_base);
  uart = new (uart_mem) Zv::Uart_pl011(0);
  uart->attach(regs);
  out.iob = new (backend_mem) Line_backend;
}

Zv::BasicOStream &Ktest::operator << (Zv::BasicOStream &s, Hex h)
{
  return s << "0x" << Zv::formatted(h.v, 16, 0);
}

bool Ktest::check(char const *name, bool ok, char const *what, uint32_t got)
{
  if (ok)
    out << "KT: " << name << " ok\n";
  else
    out << "KT: " << name << " FAIL " << what << " " << Hex{got} << "\n";
  return ok;
}
