/*
 * Ends the root task by one of three routes: blocking for ever, raising an exception in the own
 * thread, or leaving through the C library's exit. The early route and the log route share a
 * helper that bypasses the streams; the exception report uses them and leaves the exit to its
 * caller.
 */
#include "fatal.h"

#include <stdlib.h>
#include <string.h>

#include <zv/cap_selector.h>
#include <zv/protocols.h>

#include "basic_ostream.h"
#include "log_write.h"
#include "dbg.h"
#include "own_env.h"
#include "runtime_error.h"
#include "sys.h"

namespace Kiv {

namespace {

void log_text(char const *text)
{
  size_t const n = strlen(text);
  // One piece at most: a longer text is cut, not split.
  log_send_piece(own_env->log, text, n < Log_piece ? unsigned(n) : unsigned(Log_piece));
}

}

void task_exit(int code)
{
  Zv::cout << "KIV: is terminating with " << code << ", very bad......\n";
  for (;;)
    sys_invoke(uint32_t(ZV_INVALID_CAP) | ZV_SYSF_RECV, Zv::Msg_tag());
}

void abort_early(char const *text)
{
  log_text(text);
  for (;;)
    {
      // The registers are loaded anew each round, since a call may overwrite them.
      Zv::Utcb *u = utcb();
      u->values[0] = 0x20001;           // exchange registers: raise an exception
      u->values[1] = ~0U;
      u->values[2] = ~0U;
      sys_invoke(uint32_t(ZV_INVALID_CAP) | ZV_SYSF_CALL, Zv::Msg_tag(ZV_PROTO_THREAD, 3, 0, 0));
    }
}

void fatal_log_exit(char const *text)
{
  log_text(text);
  exit(1);
}

int fatal_exception(Zv::Runtime_error const &e)
{
  bool const oom = dynamic_cast<Zv::Out_of_memory const *>(&e);
  if (oom)
    fatal.printf("Memory exhausted and not handled\n");
  Zv::cerr << "FATAL exception in KIV:\n";
  Zv::print_exception(Zv::cerr, e);
  Zv::cerr << "... terminated\n";
  return oom ? 1 : 127;
}

}
