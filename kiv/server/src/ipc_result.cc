/*
 * Turns an invocation's tag into one number; the UTCB must still hold that invocation's error
 * word.
 */
#include "ipc_result.h"

#include "runtime_error.h"
#include "sys.h"

long Kiv::ipc_result(Zv::Msg_tag tag)
{
  if (tag.has_error())
    return -2000 - long(utcb()->error & 0x1f);
  return tag.label();
}

long Kiv::ipc_check(Zv::Msg_tag tag, char const *text)
{
  long const r = ipc_result(tag);
  if (r < 0)
    Zv::throw_error(r, text);
  return r;
}
