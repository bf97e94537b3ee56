/*
 * Sends text to a log as a series of messages built in the message registers. log_write saves and
 * restores these around its loop; log_send_piece on its own overwrites them.
 */
#include "log_write.h"

#include <string.h>

#include <zv/protocols.h>

#include "sys.h"

namespace Kiv {

bool log_send_piece(uint32_t log_cap, char const *text, unsigned n)
{
  Zv::Utcb *u = utcb();
  u->values[0] = 0;                     // write
  u->values[1] = n;
  memcpy(&u->values[2], text, n);
  // Text fills whole words: 5 bytes take 2, so 4 words in all, and a full piece of 244 bytes makes
  // 63.
  Zv::Msg_tag const tag(ZV_PROTO_LOG, 2 + (n + 3) / 4, 0, Zv::Msg_tag::Schedule);
  return !sys_invoke(log_cap | ZV_SYSF_SEND, tag).tag.has_error();
}

void log_write(uint32_t log_cap, char const *text, unsigned count)
{
  Zv::Utcb *u = utcb();
  uint32_t saved[64];                   // 256 bytes: MR0-MR63
  memcpy(saved, static_cast<void *>(u), sizeof(saved));
  while (count)
    {
      unsigned const n = count < Log_piece ? count : unsigned(Log_piece);
      // An error drops the rest of the text, but the registers are still restored.
      if (!log_send_piece(log_cap, text, n))
        break;
      text += n;
      count -= n;
    }
  memcpy(static_cast<void *>(u), saved, sizeof(saved));
}

void log_puts(uint32_t log_cap, char const *text) { log_write(log_cap, text, strlen(text)); }

}
