// Unit tests reach the generic timer's header of the ARM layer.
#include "../../src/kern/arm/timer.h"
