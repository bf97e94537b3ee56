// Clearing a whole page, the most frequent clear of the root task (every
// page a page-by-page dataspace takes): far fewer instructions than the C
// library's byte-count loop.
#pragma once

namespace Kiv {

// The 4 KB page at page (4 KB aligned) becomes zeros.
extern "C" void clear_page(void *page);

}
