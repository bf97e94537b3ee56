// The two start-up stages of the boot CPU.
#pragma once

class Mem_space;

namespace Startup {

void stage1();
void stage2();
// The kernel task's memory space, built by stage 2.
Mem_space *kernel_space();

}
