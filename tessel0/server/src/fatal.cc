/*
 * Ends the root pager with a last message, or parks it in an endless wait. A failed assertion is
 * formatted into a buffer on the stack, handed to tessel0_fatal and sent as one log piece without
 * the console stream. The stops share the pointer fatal_ipc, which starts null, so set_fatal_ipc
 * must run before a stop can be taken.
 */
#include "fatal.h"

#include <string.h>

#include <zv/cap_selector.h>
#include <zv/protocols.h>

#include "basic_ostream.h"
#include "log_iobackend.h"

namespace {

Ipc_layer *fatal_ipc;

// Collects a message in a fixed buffer; what does not fit is dropped.
class Text_buffer : public Zv::IOBackend
{
public:
  void write(char const *text, int length) override
  {
    for (int i = 0; i < length && len < sizeof(buf); ++i)
      buf[len++] = text[i];
  }

  char buf[Log_iobackend::Max_piece];
  unsigned len = 0;
};

}

void set_fatal_ipc(Ipc_layer *ipc) { fatal_ipc = ipc; }

void tessel0_fatal(char const *msg, unsigned len)
{
  Log_iobackend::send_piece(fatal_ipc, msg, len < Log_iobackend::Max_piece
                                            ? len : unsigned(Log_iobackend::Max_piece));
  for (;;)
    {
      Zv::Utcb *u = fatal_ipc->utcb();
      // Filled anew each round, because the answer to a call comes back through the same
      // registers.
      u->values[0] = 0x20001;           // exchange registers: raise an exception
      u->values[1] = ~0U;
      u->values[2] = ~0U;
      fatal_ipc->invoke(uint32_t(ZV_INVALID_CAP) | ZV_SYSF_CALL,
                        Zv::Msg_tag(ZV_PROTO_THREAD, 3, 0, 0), Zv::Timeouts_never);
    }
}

void tessel0_assert_fail(char const *expr, char const *file, unsigned line,
                         char const *function)
{
  Text_buffer t;
  Zv::BasicOStream s(&t);
  s << file << ":" << line << ": " << (function ? function : "?function?")
    << ": Assertion `" << expr << "' failed.\n";
  tessel0_fatal(t.buf, t.len);
}

void tessel0_sleep_forever()
{
  for (;;)
    fatal_ipc->invoke(uint32_t(ZV_INVALID_CAP) | ZV_SYSF_RECV, Zv::Msg_tag(),
                      Zv::Timeouts_never);
}
