// The debugger's listing of a user thread control block: message
// registers, buffer registers and the error and user words.
#pragma once

#include <zv/utcb.h>

class Utcb
{
public:
  // Every line ends in eol.
  static void print(Zv::Utcb const *u, char const *eol);
};
