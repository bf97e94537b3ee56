// Back end of the output streams: number formatting on top of one
// program-supplied text writer.
#pragma once

namespace Zv {

struct IOModifier
{
  int mod;
};

class IOBackend
{
public:
  virtual ~IOBackend() = default;

  void write(IOModifier m);
  void write(long long value, int);
  void write(unsigned long long value, int);
  void write(unsigned long long value, unsigned char base, unsigned char len, char pad);

  // The one operation a back end implements.
  virtual void write(char const *text, int length) = 0;

  int int_mode = 10;
};

}
