// The test protocol between the kernel test programs: the client (in the
// root task's slot) asks the pager (in the root pager's slot) through its
// pager gate.
#pragma once

namespace Ktest {

enum : long
{
  Proto_ping = 0x4100,         // MR0 + 1 back, MR1 = the label the pager saw
  Proto_map = 0x4101,          // MR0 address, MR1 order: mapped 1:1 to the caller
  Proto_kip = 0x4102,          // MR0 = the kernel info page's address
  Proto_refuse = 0x4103,       // the next page faults at MR0 are refused, until an
                               // exception message comes
  Proto_exc_count = 0x4104,    // MR0 = exception messages seen so far, MR1 the
                               // last one's MR0 (pfa), MR2 its tag
  Proto_echo = 0x4105,         // an empty answer: the benchmark's round trip
};

}
