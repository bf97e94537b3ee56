#include "own_env.h"

namespace Kiv {

namespace { constinit Own_env env; }

// Valid from the first instruction, so that output works before
// init_own_env has run.
constinit Own_env const *own_env = &env;

void init_own_env()
{
  env = Own_env();
  own_env = &env;
}

}
