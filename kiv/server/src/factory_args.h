// The typed arguments of a factory request, read from the message words
// behind MR0 and checked against the message's length.
#pragma once

#include <stdint.h>

#include <zv/utcb.h>

namespace Kiv {

class Factory_args
{
public:
  enum : unsigned { Max = 4 };          // more than any kind takes

  struct Arg
  {
    uint32_t header;
    uint32_t const *value;

    unsigned length() const { return header >> 16; }
    bool is_integer() const;
    bool is_string() const;
    // The value's low word; a shorter value is cut to its length.
    uint32_t integer() const;
    char const *string() const { return reinterpret_cast<char const *>(value); }
  };

  // The arguments of MR1 up to MR(words - 1); -1001 when one reaches past
  // the message, else 0.
  long parse(Zv::Utcb const *u, unsigned words);

  unsigned count() const { return _count; }
  // Null when the request has no argument i.
  Arg const *at(unsigned i) const { return i < _count ? &_args[i] : nullptr; }
  // Argument i's value when it is an integer, else the default.
  uint32_t integer(unsigned i, uint32_t dflt) const;
  bool is_integer(unsigned i) const { return at(i) && at(i)->is_integer(); }
  bool is_string(unsigned i) const { return at(i) && at(i)->is_string(); }

private:
  Arg _args[Max];
  unsigned _count = 0;
};

}
