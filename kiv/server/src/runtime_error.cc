/*
 * Turns numeric error codes into texts and into typed exceptions. throw_error picks the exception
 * class, each exception keeps its code and its own copy of the extra text, and str() goes back
 * through error_text when the text is wanted. The copy sits in a fixed array, so an out-of-memory
 * failure can carry a text too.
 */
#include "runtime_error.h"

#include <string.h>

#include "basic_ostream.h"

namespace Zv {

namespace {

// The IPC results -2000 - error word, indexed by the error word.
char const *const ipc_texts[] = {
  "OK", nullptr, "Send timeout", "Receive timeout",
  "Void capability invoked", nullptr,
  "Send operation canceled", "Receive operation canceled",
  "Overflow during send operation", "Overflow during receive operation",
  "Send page-fault timeout (send phase)", "Send page-fault timeout (receive phase)",
  "Receive page-fault timeout (send phase)", "Receive page-fault timeout (receive phase)",
  "Send operation aborted", "Receive operation aborted",
  "Map operation failed (send phase)", "Map operation failed (receive phase)",
};

}

char const *error_text(long code)
{
  if (code == 0)
    return "OK";
  if ((code < 0 && code >= -99) || (code <= -ZV_ENOREPLY && code >= -ZV_EMSGMISSARG))
    return zv_error_text(code);
  if (code <= -2000 && code >= -2030)
    {
      // The index is the distance below -2000: -2003 gives 3, "Receive timeout". Codes -2018 to
      // -2030 lie past the table's 18 entries and give null.
      unsigned const i = unsigned(-2000 - code);
      return i < sizeof(ipc_texts) / sizeof(ipc_texts[0]) ? ipc_texts[i] : nullptr;
    }
  return "bad, unknown runtime error";
}

Runtime_error::Runtime_error(long code, char const *text) noexcept : _code(int32_t(code))
{
  _extra[0] = 0;
  if (text)
    {
      // At most 79 bytes are copied, which leaves room for the zero; longer text is cut, not
      // refused.
      size_t const n = strnlen(text, Max_extra - 1);
      memcpy(_extra, text, n);
      _extra[n] = 0;
    }
}

void throw_error(long code, char const *text)
{
  switch (code)
    {
    case -ZV_ENOENT: throw Element_not_found(text);
    case -ZV_ENOMEM: throw Out_of_memory(text);
    case -ZV_EEXIST: throw Element_already_exists(text);
    case -ZV_ERANGE: throw Bounds_error(text);
    default: throw Runtime_error(code, text);
    }
}

void throw_out_of_memory() { throw Out_of_memory(); }

void print_exception(BasicOStream &s, Runtime_error const &e)
{
  s << "Exception: " << e.str() << ": " << e.extra_str() << ": " << "backtrace ...\n";
}

}
