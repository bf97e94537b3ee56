// Rewriting a branch instruction of the kernel's own code (ARM state):
// the dispatcher's direct calls that a switch moves to another function.
#pragma once

#include "types.h"

namespace Insn_patch {

// The target of the B or BL (any condition) insn at address at; 0 when
// insn is no such branch.
Address branch_target(Unsigned32 insn, Address at);
// The same branch, at the same place, to target.
Unsigned32 branch_to(Unsigned32 insn, Address at, Address target);
// The only B or BL to target in [start, end); null when there is none or
// more than one.
Unsigned32 *find_branch(Unsigned32 *start, Unsigned32 *end, Address target);
// Points the branch at site to target, visible to the next fetch on every
// CPU.
void retarget(Unsigned32 *site, Address target);

}
