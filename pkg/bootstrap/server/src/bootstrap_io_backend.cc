// The boot loader's back end of the output streams: the C library's
// standard output.

#include <unistd.h>

#include "basic_ostream.h"
#include "init_table.h"

namespace {

class BootstrapIOBackend : public Zv::IOBackend
{
public:
  void write(char const *text, int length) override
  { ::write(1, text, length); }
};

BootstrapIOBackend iob;

}

namespace Zv {

void iostream_init()
{
  static bool done;
  if (done)
    return;
  done = true;
  iob.int_mode = 10;
  cout.iob = &iob;
  cerr.iob = &iob;
}

void __iostream_init() { iostream_init(); }

}

BOOTSTRAP_INIT(2, Zv::__iostream_init);
