// What the unit tests share: a page allocator with memory, output
// capture and the fake kernel.
#pragma once

#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "dbg.h"
#include "fake_sys.h"
#include "page_alloc.h"

namespace Unit {

// The allocator's instance gets 8 MB of memory once.
inline void seed_page_alloc()
{
  static bool done = false;
  if (done)
    return;
  done = true;
  size_t const size = 8 << 20;
  Kiv::Page_alloc::instance().free(aligned_alloc(1 << 20, size), size, true);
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
