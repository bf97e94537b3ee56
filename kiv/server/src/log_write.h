// Text to a log capability: send-only log writes of at most 244 bytes
// each. The message registers are saved around it, so printing never
// disturbs a message being built or answered.
#pragma once

#include <stdint.h>

namespace Kiv {

enum : unsigned { Log_piece = 244 };

void log_write(uint32_t log_cap, char const *text, unsigned count);
void log_puts(uint32_t log_cap, char const *text);

// One write of at most Log_piece bytes through the registers as they
// are; false when the log answered with the error flag.
bool log_send_piece(uint32_t log_cap, char const *text, unsigned n);

}
