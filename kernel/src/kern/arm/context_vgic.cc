// This kernel sets up no virtual GIC interface for its vCPUs yet: saving
// finds it disabled, and there is nothing to load or switch off.

#include "context_vgic.h"

bool Context_vgic::save(void *) { return false; }
void Context_vgic::load(void const *, bool) {}
void Context_vgic::disable() {}
