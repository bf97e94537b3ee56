/*
 * Receives requests one at a time and hands each to the object its label points to. The reply of
 * one round is sent by the same system call that waits for the next message, so requests are
 * handled strictly one after another and share the thread's UTCB.
 */
#include "server_loop.h"

#include <typeinfo>

#include <zv/cap_selector.h>
#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/invoke.h>
#include <zv/protocols.h>

#include "cap_slot_alloc.h"
#include "dbg.h"
#include "epiface.h"
#include "runtime_error.h"
#include "sys.h"

namespace Kiv {

Zv::Msg_tag handle_request(Zv::Msg_tag tag, uint32_t label, Zv::Utcb *u)
{
  long const proto = tag.label();
  if (server.on())
    server.printf("tag=%lx (proto=%lx) obj=%lx", (unsigned long)tag.raw(), (unsigned long)proto,
                  (unsigned long)label);
  if (proto == ZV_PROTO_EXCEPTION)
    {
      server.cprintf("\n");
      exceptions.printf("unhandled exception...\n");
      return Zv::Msg_tag(-ZV_ENOREPLY, 0, 0, 0);
    }
  if (!(label & ~3U))
    {
      server.cprintf(": invalid object\n");
      return Zv::Msg_tag(-ZV_ENOENT, 0, 0, 0);
    }

  // The two lowest label bits are not part of the address; the object still gets them through the
  // unmasked label.
  auto *o = reinterpret_cast<Zv::Epiface *>(label & ~3U);
  if (server.on())
    {
      char const *n = typeid(*o).name();
      server.cprintf(": object is a %s\n", n + (*n == '*'));
    }
  try
    {
      Zv::Msg_tag const r = o->dispatch(tag, label, u);
      server.cprintf("reply = %ld\n", r.label());
      return r;
    }
  catch (Zv::Runtime_error const &e)
    {
      server.cprintf("reply(exception) = %d\n", int(e.err_no()));
      return Zv::Msg_tag(e.err_no(), 0, 0, 0);
    }
}

void server_loop()
{
  Zv::Utcb *u = utcb();
  Zv::Msg_tag reply;
  bool answer = false;
  for (;;)
    {
      // Set again in each round, because handlers use the same registers for their own calls;
      // Sched_proxy::rescan_cpus, for one, zeroes buffers[0].
      u->buf_desc = 0;
      u->buffers[0] = (Cap_slot_alloc::Receive_slot << ZV_CAP_SHIFT) | 0xe;
      u->buffers[1] = 0;
      Zv::Ipc_result const r = answer
        ? sys_invoke(uint32_t(ZV_INVALID_CAP) | ZV_SYSF_REPLY_AND_WAIT, reply, Zv::Timeouts_reply)
        : sys_invoke(uint32_t(ZV_INVALID_CAP) | ZV_SYSF_WAIT, Zv::Msg_tag(), Zv::Timeouts_reply);
      if (r.tag.has_error())
        {
          // After a failed call there is no request to answer, so the next round only waits.
          answer = false;
          continue;
        }
      reply = handle_request(r.tag, r.label, u);
      answer = reply.label() != -ZV_ENOREPLY;
    }
}

}
