// The head of every kernel warning line.
#pragma once

#define WARN_PREFIX "\n\e[31mKERNEL\e[m: Warning: "
