// Unit tests: what the kernel's platform layer and last-resort paths do in
// a test process. Fatal stops become exceptions carrying the message.
#pragma once

#include <stdexcept>
#include <string>

struct Kernel_stop : std::runtime_error
{
  using std::runtime_error::runtime_error;
};

// The message of the stop that f ends in, or "" when it returns.
template<typename F>
std::string stop_message(F f)
{
  try
    {
      f();
    }
  catch (Kernel_stop const &e)
    {
      return e.what();
    }
  return "";
}

// A kernel info page for the code under test; its clock can be set.
class Kip;
Kip *fake_kip();

// The kernel options record the code under test reads; tests fill it.
namespace Zv_kernel_options { struct Options; }
Zv_kernel_options::Options &fake_koptions();
