// The parent protocol (label 0x4002), through which a program started by
// the root task reports to it: MR0 = 0 (signal), MR1 the signal number,
// MR2 its value. Signal 0 is the exit, with the exit value, and gets no
// reply.
#pragma once

#include <stdint.h>

namespace Zv { namespace Parent {

enum : uint32_t
{
  Op_signal = 0,
  Sig_exit = 0,
};

}}
