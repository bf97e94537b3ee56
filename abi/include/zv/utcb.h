// The user thread control block: message and buffer registers of a thread.
#pragma once

#include <stdint.h>

namespace Zv {

struct Utcb
{
  enum : unsigned { Max_words = 63, Max_buffers = 58 };

  uint32_t values[Max_words];     // MR0-MR62
  uint32_t _no_role;
  uint32_t buf_desc;
  uint32_t buffers[Max_buffers];  // BR0-BR57
  uint32_t error;                 // Ipc_error of the last operation
  uint32_t free_marker;
  uint32_t user[3];
};

static_assert(sizeof(Utcb) == 512);
static_assert(__builtin_offsetof(Utcb, buf_desc) == 256);
static_assert(__builtin_offsetof(Utcb, buffers) == 260);
static_assert(__builtin_offsetof(Utcb, error) == 492);
static_assert(__builtin_offsetof(Utcb, free_marker) == 496);
static_assert(__builtin_offsetof(Utcb, user) == 500);

}
