// Unit tests use the table format of the board.
#include "../../src/kern/arm/lpae.h"
