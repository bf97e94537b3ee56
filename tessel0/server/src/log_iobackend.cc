/*
 * Sends text to the kernel log through the calling thread's message registers. write cuts it into
 * pieces for send_piece, between saving and restoring the registers; a caller of send_piece alone
 * loses their contents.
 */
#include "log_iobackend.h"

#include <string.h>

#include <zv/cap_selector.h>
#include <zv/protocols.h>

bool Log_iobackend::send_piece(Ipc_layer *ipc, char const *text, unsigned n)
{
  Zv::Utcb *u = ipc->utcb();
  u->values[0] = 0;
  u->values[1] = n;
  memcpy(&u->values[2], text, n);
  // Two header words and the text rounded up to words: 5 bytes make 4 words, the full 244 make 63.
  Zv::Msg_tag const tag(ZV_PROTO_LOG, 2 + (n + 3) / 4, 0, Zv::Msg_tag::Schedule);
  return !ipc->invoke(uint32_t(Log_cap) | ZV_SYSF_SEND, tag, Zv::Timeouts_never).tag.has_error();
}

void Log_iobackend::write(char const *text, int length)
{
  Zv::Utcb *u = _ipc->utcb();
  uint32_t saved[64];                  // MR0-MR63: 256 bytes
  memcpy(saved, static_cast<void *>(u), sizeof(saved));

  unsigned rest = length > 0 ? unsigned(length) : 0;
  while (rest)
    {
      unsigned const n = rest < Max_piece ? rest : unsigned(Max_piece);
      if (!send_piece(_ipc, text, n))
        break;
      text += n;
      rest -= n;
    }

  memcpy(static_cast<void *>(u), saved, sizeof(saved));
}
