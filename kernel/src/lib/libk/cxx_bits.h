// Bit-field helpers on unsigned integers.
#pragma once

namespace cxx {

// The low `bits` bits of v.
template<typename T>
constexpr T get_lsb(T v, unsigned bits)
{ return bits >= sizeof(T) * 8 ? v : v & ((T(1) << bits) - 1); }

// v with the low `bits` bits cleared.
template<typename T>
constexpr T mask_lsb(T v, unsigned bits)
{ return v - get_lsb(v, bits); }

template<typename T>
constexpr bool is_zero(T v) { return v == T(0); }

}
