// Unit tests: the word that the IRQ stub of the board calls through, and
// what it holds before the interrupt controller is set up.

#include "irq_handler.h"

#include "panic.h"

void invalid_irq_handler() { panic("Invalid IRQ handler."); }

Irq_handler irq_handler_word = invalid_irq_handler;
