// The boards registered with REGISTER_PLATFORM, in link order.

#include "platform_base.h"

extern Platform_base *const __PLATFORMS_BEGIN[];
extern Platform_base *const __PLATFORMS_END[];

void Platform_base::iterate_platforms()
{
  for (Platform_base *const *p = __PLATFORMS_BEGIN; p < __PLATFORMS_END; ++p)
    if (*p && (*p)->probe())
      {
        platform = *p;
        platform->init();
        return;
      }
}
