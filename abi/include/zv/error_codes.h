// Error codes. Replies carry them negated in the message tag's label
// (-ZV_ENOMEM); factory create functions hand them on as positive codes.
#pragma once

enum Zv_error_code : long
{
  ZV_EOK = 0,
  ZV_EPERM = 1,
  ZV_ENOENT = 2,
  ZV_EIO = 5,
  ZV_EAGAIN = 11,
  ZV_ENOMEM = 12,
  ZV_EACCESS = 13,
  ZV_EFAULT = 14,
  ZV_EBUSY = 16,
  ZV_EEXIST = 17,
  ZV_ENODEV = 19,               // also: a factory does not make that kind
  ZV_EINVAL = 22,
  ZV_ERANGE = 34,
  ZV_ENAMETOOLONG = 36,
  ZV_ENOSYS = 38,               // also: an operation the object does not offer
  ZV_EBADPROTO = 39,            // also: a label the object does not serve
  ZV_EADDRNOTAVAIL = 99,
  ZV_ENOREPLY = 1000,           // internal to servers: send no reply
  ZV_EMSGTOOSHORT = 1001,
  ZV_EMSGTOOLONG = 1002,
  ZV_EMSGMISSARG = 1003,
};

// The text of a code, given positive or negative; null for 0 and for an
// unknown code.
constexpr char const *zv_error_text(long code)
{
  switch (code < 0 ? -code : code)
    {
    case ZV_EPERM: return "Operation not permitted";
    case ZV_ENOENT: return "No such object found";
    case ZV_EIO: return "I/O error";
    case ZV_EAGAIN: return "Try again";
    case ZV_ENOMEM: return "Insufficient memory";
    case ZV_EACCESS: return "Access not permitted";
    case ZV_EFAULT: return "Invalid memory address";
    case ZV_EBUSY: return "Function busy";
    case ZV_EEXIST: return "Object exists";
    case ZV_ENODEV: return "No such device";
    case ZV_EINVAL: return "Invalid argument";
    case ZV_ERANGE: return "Argument out of range";
    case ZV_ENAMETOOLONG: return "Name too long";
    case ZV_ENOSYS: return "Invalid request";
    case ZV_EBADPROTO: return "Invalid protocol";
    case ZV_EADDRNOTAVAIL: return "Address not available";
    case ZV_ENOREPLY: return "Do not reply";
    case ZV_EMSGTOOSHORT: return "Message too short";
    case ZV_EMSGTOOLONG: return "Message too long";
    case ZV_EMSGMISSARG: return "Message is missing (an) argument(s)";
    default: return nullptr;
    }
}
