// The function that the IRQ vector calls, with no arguments, for every IRQ
// and FIQ. The interrupt controller installs its own once it is set up.
#pragma once

typedef void (*Irq_handler)();

extern "C" {

// The word beside the IRQ stub; starts as invalid_irq_handler.
extern Irq_handler irq_handler_word;

// An interrupt before the interrupt controller was set up: a panic (the
// kernel-fault unit has it).
[[noreturn]] void invalid_irq_handler();

}

void set_irq_handler(Irq_handler h);
