// The IPC error word of the UTCB: bit 0 set when the receive phase failed,
// the kind of failure in bits 1-4; 0 means success.
#pragma once

#include <stdint.h>

namespace Zv {

class Ipc_error
{
public:
  enum Kind : unsigned
  {
    Ok = 0,
    Timeout = 1,
    Not_existent = 2,
    Canceled = 3,
    Overflow = 4,
    Xfer_snd = 5,                 // the send-side transfer timed out
    Xfer_rcv = 6,                 // the receive-side transfer timed out
    Aborted = 7,
    Map_failed = 8,
    Kinds,
  };

  enum : uint32_t
  {
    Receive_phase = 1,

    Snd_timeout = 2,        Rcv_timeout = 3,
    Snd_not_existent = 4,   Rcv_not_existent = 5,
    Snd_canceled = 6,       Rcv_canceled = 7,
    Snd_overflow = 8,       Rcv_overflow = 9,
    Snd_xfer_snd = 10,      Rcv_xfer_snd = 11,
    Snd_xfer_rcv = 12,      Rcv_xfer_rcv = 13,
    Snd_aborted = 14,       Rcv_aborted = 15,
    Snd_map_failed = 16,    Rcv_map_failed = 17,
  };

  constexpr Ipc_error() = default;
  constexpr explicit Ipc_error(uint32_t raw) : _raw(raw) {}
  constexpr Ipc_error(Kind k, bool receive_phase)
  : _raw(uint32_t(k) << 1 | (receive_phase ? uint32_t(Receive_phase) : 0))
  {}

  constexpr bool ok() const { return !_raw; }
  constexpr bool receive_phase() const { return _raw & Receive_phase; }
  constexpr Kind kind() const { return Kind((_raw >> 1) & 0xf); }
  constexpr uint32_t raw() const { return _raw; }

  // The debugger's text of a kind; null for a kind without one.
  static constexpr char const *text(Kind k)
  {
    constexpr char const *texts[Kinds] = {
      "OK", "timeout", "not existent", "canceled", "overflow",
      "xfer snd", "xfer rcv", "aborted", "map failed",
    };
    return k < Kinds ? texts[k] : nullptr;
  }
  constexpr char const *text() const { return text(kind()); }

private:
  uint32_t _raw = 0;
};

}
