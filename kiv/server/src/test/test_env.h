// What the unit tests share: a page allocator with memory, output
// capture and the fake kernel.
#pragma once

#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "dbg.h"
#include "fake_sys.h"
#include "page_alloc.h"
#include "pages.h"

namespace Unit {

// The allocator's instance gets 16 MB of memory once, and the page array
// counts its pages.
inline void seed_page_alloc()
{
  static bool done = false;
  if (done)
    return;
  done = true;
  size_t const size = 16 << 20;
  void *ram = aligned_alloc(1 << 20, size);
  Kiv::Page_alloc::instance().free(ram, size, true);
  Kiv::Pages::base_addr = reinterpret_cast<uintptr_t>(ram);
  Kiv::Pages::max_addr = Kiv::Pages::base_addr + size;
  Kiv::Pages::array = static_cast<uint32_t *>(calloc(size >> 12, sizeof(uint32_t)));
}

// Standard output of a piece of code.
template<typename F>
std::string output_of(F const &f)
{
  testing::internal::CaptureStdout();
  f();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

}
