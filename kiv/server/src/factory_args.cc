/*
 * Splits a factory request into typed arguments that point into the message, so they hold only
 * while it is unchanged.
 */
#include "factory_args.h"

#include <zv/error_codes.h>
#include <zv/factory_args.h>

namespace Kiv {

using namespace Zv::Factory_arg;

bool Factory_args::Arg::is_integer() const { return (header & Int_mask) == Uint; }
bool Factory_args::Arg::is_string() const { return (header & Type_mask) == String; }

uint32_t Factory_args::Arg::integer() const
{
  unsigned const n = length();
  if (!n)
    return 0;
  // A two-byte value 0x12345678 yields 0x5678; four bytes or more skip the mask, whose shift would
  // reach 32.
  return n >= 4 ? value[0] : value[0] & ((1U << (8 * n)) - 1);
}

long Factory_args::parse(Zv::Utcb const *u, unsigned words)
{
  _count = 0;
  unsigned i = 1;
  while (i < words)
    {
      uint32_t const h = u->values[i];
      if (!(h & ~uint32_t(End_ignored)))
        break;
      // Lengths are in bytes, rounded up to words: 5 bytes take 2.
      unsigned const value_words = ((h >> Len_shift) + 3) / 4;
      if (value_words > words - i - 1)
        return -ZV_EMSGTOOSHORT;
      // Arguments beyond Max are dropped, yet their lengths are still checked.
      if (_count < Max)
        _args[_count++] = Arg{h, &u->values[i + 1]};
      i += 1 + value_words;
    }
  return 0;
}

uint32_t Factory_args::integer(unsigned i, uint32_t dflt) const
{ return is_integer(i) ? at(i)->integer() : dflt; }

}
