// The root task's two output streams over the C library's standard output
// and standard error.

#include <stdio.h>

#include "basic_ostream.h"

namespace {

class File_iobackend : public Zv::IOBackend
{
public:
  explicit File_iobackend(bool err) : _err(err) {}
  void write(char const *text, int length) override
  {
    if (length > 0)
      fwrite(text, 1, size_t(length), _err ? stderr : stdout);
  }

private:
  bool _err;
};

File_iobackend out_backend(false);
File_iobackend err_backend(true);

struct Attach
{
  Attach()
  {
    Zv::cout.iob = &out_backend;
    Zv::cerr.iob = &err_backend;
  }
} attach;

}
