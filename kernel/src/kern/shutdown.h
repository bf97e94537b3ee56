// The end of the kernel's run.
#pragma once

// The kernel's exit hook from its main function on: reboot, or the debugger.
void exit_question();
