// Unit tests: the boot loader's fatal stops become exceptions that carry
// the message.
#pragma once

#include <stdexcept>
#include <string>

struct Boot_stop : std::runtime_error
{
  using std::runtime_error::runtime_error;
};
