// Basic kernel types: machine words and addresses of the 32-bit board.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint32_t Mword;
typedef int32_t Smword;
typedef uint32_t Address;
typedef uint64_t Unsigned64;
typedef uint32_t Unsigned32;
typedef uint16_t Unsigned16;
typedef uint8_t Unsigned8;
typedef int64_t Signed64;
typedef int32_t Signed32;

enum : Address { Invalid_address = ~0U };

static_assert(sizeof(Mword) == sizeof(void *), "a machine word holds a pointer");

// Rounding to powers of two.
template<typename T> constexpr T round_down(T v, T align) { return v & ~(align - 1); }
template<typename T> constexpr T round_up(T v, T align) { return (v + align - 1) & ~(align - 1); }
