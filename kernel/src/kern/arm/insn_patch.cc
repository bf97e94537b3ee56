/*
 * Decodes and re-aims 32-bit Arm branch instructions: find_branch searches a range for the site
 * that branches to a target, and retarget encodes the new offset, decodes it again as a check and
 * only then writes the word.
 */
#include "insn_patch.h"

#include "code_patch.h"
#include "kassert.h"

namespace {

enum : Unsigned32 { Branch_mask = 0x0e000000, Branch = 0x0a000000, Cond_never = 0xf0000000,
                    Offset_mask = 0x00ffffff };

bool is_branch(Unsigned32 insn)
{ return (insn & Branch_mask) == Branch && (insn & Cond_never) != Cond_never; }

}

Address Insn_patch::branch_target(Unsigned32 insn, Address at)
{
  if (!is_branch(insn))
    return 0;
  // The 24-bit word offset, sign-extended, from the instruction's pc (+8).
  Smword const off = Smword(insn << 8) >> 6;
  return at + 8 + Address(off);
}

Unsigned32 Insn_patch::branch_to(Unsigned32 insn, Address at, Address target)
{
  // Bits beyond 24 are cut off, which the assertion in retarget detects. From 0x1000 to 0x1010 the
  // offset is (0x10 - 8) >> 2 = 2.
  Unsigned32 const off = ((target - at - 8) >> 2) & Offset_mask;
  return (insn & ~Offset_mask) | off;
}

Unsigned32 *Insn_patch::find_branch(Unsigned32 *start, Unsigned32 *end, Address target)
{
  Unsigned32 *found = nullptr;
  for (Unsigned32 *p = start; p < end; ++p)
    if (branch_target(*p, reinterpret_cast<Address>(p)) == target)
      {
        // A second match makes the site ambiguous, so the result is null, as with no match.
        if (found)
          return nullptr;
        found = p;
      }
  return found;
}

void Insn_patch::retarget(Unsigned32 *site, Address target)
{
  Address const at = reinterpret_cast<Address>(site);
  Unsigned32 const insn = branch_to(*site, at, target);
  assert(branch_target(insn, at) == target);
  Code_patch::write_word(site, insn);
}
