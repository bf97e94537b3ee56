// The message tag of an invocation: words, items, flags and the label.
#pragma once

#include <stdint.h>

namespace Zv {

class Msg_tag
{
public:
  enum : uint32_t
  {
    Transfer_fpu = 0x1000,        // F
    Schedule = 0x2000,            // S: wake the receiver through the scheduler
    Propagate = 0x4000,           // P: passed on unchanged
    Error = 0x8000,               // E
  };

  constexpr Msg_tag() = default;
  constexpr explicit Msg_tag(uint32_t raw) : _raw(raw) {}
  constexpr Msg_tag(long label, unsigned words, unsigned items, uint32_t flags)
  : _raw((static_cast<uint32_t>(label) << 16) | (flags & 0xf000) | ((items & 0x3f) << 6) | (words & 0x3f))
  {}

  constexpr unsigned words() const { return _raw & 0x3f; }
  constexpr unsigned items() const { return (_raw >> 6) & 0x3f; }
  constexpr uint32_t flags() const { return _raw & 0xf000; }
  constexpr bool has_error() const { return _raw & Error; }
  // The protocol of a request, or the (negative) result of a reply.
  constexpr long label() const { return static_cast<int16_t>(_raw >> 16); }
  constexpr uint32_t raw() const { return _raw; }

private:
  uint32_t _raw = 0;
};

}
