// Unit tests: what a piece of kernel code prints. A stop inside ends the
// capture before it goes on to the test.
#pragma once

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

template<typename F>
std::string stdout_of(F f)
{
  testing::internal::CaptureStdout();
  try
    {
      f();
    }
  catch (...)
    {
      std::fflush(stdout);
      testing::internal::GetCapturedStdout();
      throw;
    }
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}
