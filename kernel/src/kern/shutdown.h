// The end of the kernel's run.
#pragma once

// The kernel's exit hook from its main function on: reboot, or the debugger.
void exit_question();

// The other online CPUs stop for good (interrupts off), whatever they
// ran, so that nothing but the exit path goes on; a CPU that does not
// take the request within about 100 ms is left running.
void stop_other_cpus();
