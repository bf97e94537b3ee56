// What the context switch needs of the virtual GIC interface, provided by
// the interrupt-controller unit (nothing happens without an interface).
#pragma once

namespace Context_vgic {

// Copies an enabled interface into state; false (state untouched) when
// the interface is disabled.
bool save(void *state);
// Writes state to the interface when it is enabled in state; else, with
// force, only its control register (which disables the interface).
void load(void const *state, bool force);
void disable();

}
