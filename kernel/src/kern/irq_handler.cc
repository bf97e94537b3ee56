/*
 * Installs the interrupt handler with a release store, which orders earlier setup writes before
 * it.
 */
#include "irq_handler.h"

void set_irq_handler(Irq_handler h)
{ __atomic_store_n(&irq_handler_word, h, __ATOMIC_RELEASE); }
