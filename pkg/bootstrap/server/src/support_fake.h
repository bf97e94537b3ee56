// Unit tests: the boot loader's fatal stops become exceptions that carry
// the message.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

struct Boot_stop : std::runtime_error
{
  using std::runtime_error::runtime_error;
};

// The message f stops with; empty when it does not stop.
template<typename F>
std::string stop_of(F &&f)
{
  try { std::forward<F>(f)(); }
  catch (Boot_stop const &e) { return e.what(); }
  return "";
}

// What f prints on the console.
template<typename F>
std::string output_of(F &&f)
{
  testing::internal::CaptureStdout();
  std::forward<F>(f)();
  return testing::internal::GetCapturedStdout();
}
