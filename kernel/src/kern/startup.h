// The two start-up stages of the boot CPU.
#pragma once

namespace Startup {

void stage1();
void stage2();

}
