/*
 * Defines the page array's bounds and pointer, which begin empty.
 */
#include "pages.h"

namespace Kiv {

constinit uint64_t Pages::base_addr = 0;
constinit uint64_t Pages::max_addr = 0;
constinit uint32_t *Pages::array = nullptr;

}
