// Log points of the execution core. Each writes one trace-buffer entry
// while the debugger has switched it on; until the debugger's trace
// buffer exists they are empty.
#pragma once

#include "types.h"

class Context;
class Drq;
class Sched_context;
struct Rcu_item;

namespace Exec_trace {

enum Drq_op : unsigned { Drq_send = 0, Drq_do_send, Drq_do_request, Drq_send_reply,
                         Drq_do_reply, Drq_done };

// "Context switch": from -> to, with the destination asked for and the
// return address of the switch function's caller.
inline void context_switch(Context const *, Context const *, Context const *, void const *) {}
// "Scheduling context save" (load false) and "Scheduling context load".
inline void sched_context(Sched_context const *, bool) {}
// "DRQ handling".
inline void drq(Drq const *, Context const *, Drq_op) {}
// "Rcu call" and "Rcu callbacks".
inline void rcu_call(Rcu_item const *, void const *) {}
inline void rcu_process(unsigned) {}

}
