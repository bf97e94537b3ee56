// The 16-bit IPC timeout word. An invocation carries two of them in one
// register: the send timeout in bits 16-31, the receive timeout in bits
// 0-15.
//
//   0                       never
//   bit 15 clear            mantissa (bits 0-9) << exponent (bits 10-14)
//                           microseconds from now; a zero mantissa (0x400
//                           and the like) expires at once
//   bit 15 set              absolute: the 64-bit deadline stands in buffer
//                           registers n (low) and n + 1 (high), n = bits
//                           0-5, at most 56
#pragma once

#include <stdint.h>

#include <zv/utcb.h>

namespace Zv {

class Ipc_timeout_word
{
public:
  enum Kind { Never, At_once, Relative, Absolute };

  enum : uint16_t
  {
    Never_word = 0,
    Zero_word = 0x400,
    Absolute_bit = 0x8000,
    Mantissa_mask = 0x3ff,
    Exponent_shift = 10,
    Exponent_mask = 0x1f,
    Buffer_mask = 0x3f,
    Last_buffer = Utcb::Max_buffers - 2,   // the deadline takes two registers
  };

  constexpr Ipc_timeout_word() = default;
  constexpr explicit Ipc_timeout_word(uint16_t raw) : _raw(raw) {}

  static constexpr Ipc_timeout_word never() { return Ipc_timeout_word(Never_word); }
  static constexpr Ipc_timeout_word zero() { return Ipc_timeout_word(Zero_word); }
  static constexpr Ipc_timeout_word relative(unsigned mantissa, unsigned exponent)
  {
    return Ipc_timeout_word(uint16_t((mantissa & Mantissa_mask)
                                     | (exponent & Exponent_mask) << Exponent_shift));
  }
  // The deadline goes into buffer registers n and n + 1.
  static constexpr Ipc_timeout_word absolute(unsigned n)
  { return Ipc_timeout_word(uint16_t(Absolute_bit | (n & Buffer_mask))); }

  // The two halves of an invocation's timeout register, and the register.
  static constexpr Ipc_timeout_word send(uint32_t pair) { return Ipc_timeout_word(uint16_t(pair >> 16)); }
  static constexpr Ipc_timeout_word receive(uint32_t pair) { return Ipc_timeout_word(uint16_t(pair)); }
  static constexpr uint32_t pair(Ipc_timeout_word snd, Ipc_timeout_word rcv)
  { return uint32_t(snd.raw()) << 16 | rcv.raw(); }

  constexpr Kind kind() const
  {
    if (_raw == Never_word)
      return Never;
    if (_raw & Absolute_bit)
      return Absolute;
    return mantissa() ? Relative : At_once;
  }

  constexpr unsigned mantissa() const { return _raw & Mantissa_mask; }
  constexpr unsigned exponent() const { return (_raw >> Exponent_shift) & Exponent_mask; }
  // Of a relative word: mantissa << exponent, in 64 bits.
  constexpr uint64_t microseconds() const { return uint64_t(mantissa()) << exponent(); }
  // Of an absolute word: the first of its two buffer registers.
  constexpr unsigned buffer() const
  {
    unsigned const n = _raw & Buffer_mask;
    return n > Last_buffer ? unsigned(Last_buffer) : n;
  }
  // Of an absolute word: the deadline from the waiting thread's UTCB.
  uint64_t deadline_in(Utcb const *u) const
  { return u->buffers[buffer()] | uint64_t(u->buffers[buffer() + 1]) << 32; }

  // The word against the clock (microseconds of the info-page clock):
  // Never; At_once; Relative with *at = now + the interval; Absolute with
  // *at = the deadline from u. An absolute deadline of 0 is At_once; whether
  // another past deadline expires at once is the waiting phase's choice.
  Kind expiry(uint64_t now, Utcb const *u, uint64_t *at) const
  {
    switch (Kind const k = kind())
      {
      case Relative:
        *at = now + microseconds();
        return k;
      case Absolute:
        *at = deadline_in(u);
        return *at ? k : At_once;
      default:
        return k;
      }
  }

  constexpr uint16_t raw() const { return _raw; }

private:
  uint16_t _raw = 0;
};

static_assert(Ipc_timeout_word::Last_buffer == 56);

}
