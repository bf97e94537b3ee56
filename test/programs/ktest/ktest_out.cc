#include "ktest_out.h"

#include <new>

#include <zv/cap_selector.h>
#include <zv/invoke.h>
#include <zv/protocols.h>

namespace {

// Lines go to the kernel's virtual log whole, so that they come out under
// the kernel's output lock: application CPUs printing as they start never
// break into them, as they would into bytes written to the UART itself.
class Line_backend : public Zv::IOBackend
{
public:
  void write(char const *text, int len) override
  {
    for (int i = 0; i < len; ++i)
      {
        _line[_n++] = text[i];
        if (text[i] == '\n' || _n == Max_line)
          flush();
      }
  }

private:
  enum : unsigned { Max_line = Ktest::Max_log_write };

  void flush()
  {
    Ktest::log_write(_line, _n);
    _n = 0;
  }

  char _line[Max_line];
  unsigned _n = 0;
};

alignas(Line_backend) char backend_mem[sizeof(Line_backend)];

}

void Ktest::log_write(char const *text, unsigned n)
{
  enum : uint32_t { Op_write = 0 };
  Zv::Utcb *const u = Zv::utcb();
  unsigned const words = 2 + (n + 3) / 4;
  uint32_t saved[2 + Max_log_write / 4];
  uint32_t const error = u->error;
  __builtin_memcpy(saved, u->values, words * 4);
  u->values[0] = Op_write;
  u->values[1] = n;
  __builtin_memcpy(&u->values[2], text, n);
  Zv::send(ZV_BASE_LOG_CAP, Zv::Msg_tag(ZV_PROTO_LOG, words, 0, 0));
  __builtin_memcpy(u->values, saved, words * 4);
  u->error = error;
}

Zv::BasicOStream Ktest::out;

void Ktest::init_out()
{ out.iob = new (backend_mem) Line_backend; }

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
