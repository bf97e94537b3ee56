// The commands of the interrupt translation service: 32 bytes, four
// 64-bit words, fields not named zero. A collection's target is the
// RDbase field in place (bits 16-51).
#pragma once

#include "types.h"

struct Its_command
{
  enum : Unsigned64
  {
    Movi = 0x01, Sync = 0x05, Mapd = 0x08, Mapc = 0x09, Mapti = 0x0a,
    Inv = 0x0c, Invall = 0x0d, Discard = 0x0f,
    Valid = Unsigned64(1) << 63,
    Lpi_base = 8192,             // INTID of event 0
  };

  Unsigned64 dw[4];

  static constexpr Unsigned64 dev(Unsigned32 device) { return Unsigned64(device) << 32; }

  // size_bits: event-ID bits the translation table covers.
  static constexpr Its_command mapd(Unsigned32 device, unsigned size_bits, Address itt)
  { return {{Mapd | dev(device), (size_bits - 1) & 0x1f, (Unsigned64(itt) & ~Unsigned64(0xff)) | Valid, 0}}; }
  static constexpr Its_command unmapd(Unsigned32 device)
  { return {{Mapd | dev(device), 0, 0, 0}}; }
  static constexpr Its_command mapc(Unsigned32 icid, Unsigned64 target)
  { return {{Mapc, 0, (icid & 0xffff) | (target & 0x000fffffffff0000ULL) | Valid, 0}}; }
  static constexpr Its_command mapti(Unsigned32 device, Unsigned32 event, Unsigned32 icid)
  { return {{Mapti | dev(device), event | Unsigned64(event + Lpi_base) << 32, icid & 0xffff, 0}}; }
  static constexpr Its_command movi(Unsigned32 device, Unsigned32 event, Unsigned32 icid)
  { return {{Movi | dev(device), event, icid & 0xffff, 0}}; }
  static constexpr Its_command discard(Unsigned32 device, Unsigned32 event)
  { return {{Discard | dev(device), event, 0, 0}}; }
  static constexpr Its_command inv(Unsigned32 device, Unsigned32 event)
  { return {{Inv | dev(device), event, 0, 0}}; }
  static constexpr Its_command invall(Unsigned32 icid)
  { return {{Invall, 0, icid & 0xffff, 0}}; }
  static constexpr Its_command sync(Unsigned64 target)
  { return {{Sync, 0, target & 0x000fffffffff0000ULL, 0}}; }
};
