// printf-style formatting of the kernel's C library, into any sink.
//
// Conversions d i u x X o c s p %, flags - 0 + space #, width and precision
// (also as *), length modifiers hh h l ll z t j. %p prints 0x and the
// address in hex; a null %s prints "(null)". Anything else after a % is
// copied as it stands.
#pragma once

#include <stdarg.h>
#include <stddef.h>

namespace Format {

// Receives the formatted text piece by piece.
typedef void (*Sink)(void *ctx, char const *text, size_t len);

// Answers the number of characters produced.
int vformat(Sink sink, void *ctx, char const *fmt, va_list args)
  __attribute__((format(printf, 3, 0)));

// vsnprintf: at most size - 1 characters and a terminator (nothing at all
// when size is 0); answers the length of the whole text.
int vformat_buffer(char *buf, size_t size, char const *fmt, va_list args)
  __attribute__((format(printf, 3, 0)));

int format_buffer(char *buf, size_t size, char const *fmt, ...)
  __attribute__((format(printf, 3, 4)));

}
