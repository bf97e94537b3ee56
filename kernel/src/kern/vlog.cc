/*
 * Serves the virtual log's messages: kinvoke() sends ICU requests to the pin code and picks write,
 * attribute or read operations by the low half of the first message word. The flag words that
 * set_attr() stores steer the translation in write() and read() and the echo mode of the key ring,
 * from which read() takes its bytes. log() returns null until init() has run.
 */
#include "vlog.h"

#include <new>
#include <stdio.h>
#include <zv/error_codes.h>
#include <zv/fpage.h>

#include "globals.h"
#include "icu.h"
#include "kernel_console.h"
#include "vkey.h"

using Zv::Msg_tag;

namespace {

alignas(Vlog) unsigned char vlog_storage[sizeof(Vlog)];
constinit Vlog *the_vlog = nullptr;

}

namespace {
constinit Dyn_type_base const vlog_bases[] = {{&Kobject::Type, 0}};
}

constinit Kobject_type const Vlog::Type{"Vlog", vlog_bases, 1, sizeof(Vlog)};

Vlog::Vlog()
{
  // Vkey gets the slot's address, not its content, so a later bind or unbind takes effect without
  // another call.
  Vkey::set_irq(bound_slot());
  Vkey::set_echo(Vkey::Echo_crlf);
  Initial_kobjects::register_obj(this, Initial_kobjects::Log);
}

Vlog::~Vlog() { printf("WARNING: tried to delete kernel Vlog object.\n"); }

void Vlog::init()
{
  if (!the_vlog)
    the_vlog = new (vlog_storage) Vlog();
}

Vlog *Vlog::log() { return the_vlog; }

Msg_tag Vlog::kinvoke(Mword flags, Mword rights, Kernel_entry_frame *f, Zv::Utcb const *in,
                      Zv::Utcb *out)
{
  Msg_tag const tag = Kobject_helper::tag(f);
  if (tag.label() == Icu::Protocol)
    return icu_invoke(tag, in, out);
  if (tag.label() != Protocol)
    return Icu::error(ZV_EBADPROTO);

  bool const receive = flags & Kobject_helper::Receive;
  switch (in->values[0] & 0xffff)
    {
    case Op_write:
      write(in);
      return Icu::no_reply();
    case Op_set_attr:
      return set_attr(in);
    case Op_get_attr:
      if (!receive)
        return Msg_tag(0);
      out->values[1] = _iflags;
      out->values[2] = _oflags;
      out->values[3] = _lflags;
      return Msg_tag(0, 4, 0, 0);
    // Any other opcode reads; the upper half of the word is the capacity, so 16 << 16 | 1 asks for
    // up to 16 bytes.
    default:
      if (!receive)
        return Msg_tag(0);
      return read(rights, in, out);
    }
}

void Vlog::write(Zv::Utcb const *in)
{
  // A length outside 1 to 244 writes nothing and reports no error; the bound also keeps buf from
  // overflowing.
  Mword const len = in->values[1];
  if (len < 1 || len > Max_write)
    return;
  char const *src = reinterpret_cast<char const *>(&in->values[2]);
  char buf[Max_write];
  size_t n = 0;
  for (Mword i = 0; i < len; ++i)
    {
      char c = src[i];
      if (c == '\r' && (_oflags & Ocrnl))
        c = '\n';
      else if (c == '\r' && (_oflags & Onlret))
        continue;
      buf[n++] = c;
    }
  if (n)
    Libc_backend::log_write(buf, n);
}

Msg_tag Vlog::set_attr(Zv::Utcb const *in)
{
  _iflags = in->values[1];
  _oflags = in->values[2] | Onlcr;
  _lflags = in->values[3];
  Vkey::set_echo(!(_lflags & Echo) ? Vkey::Echo_off
                 : (_oflags & Ocrnl) ? Vkey::Echo_crlf : Vkey::Echo_on);
  return Msg_tag(0);
}

Msg_tag Vlog::read(Mword rights, Zv::Utcb const *in, Zv::Utcb *out)
{
  if (!(rights & ZV_CAP_FPAGE_W))
    return Icu::error(ZV_EPERM);

  Mword capacity = in->values[0] >> 16;
  if (capacity > Max_read)
    capacity = Max_read;
  char *dst = reinterpret_cast<char *>(&out->values[1]);
  Mword n = 0;
  for (;;)
    {
      int c = Vkey::get();
      // Emptiness is tested before the capacity, so a read of 2 that takes the last two keys still
      // reports Read_empty.
      if (c == -1)
        {
          out->values[0] = n | Read_empty;
          break;
        }
      if (n >= capacity)
        {
          out->values[0] = n;
          break;
        }
      // The key leaves the ring before translation, so an ignored carriage return is consumed
      // without taking room.
      Vkey::clear();
      // The result passes through the carriage return rules below: with Inlcr and Icrnl both set,
      // a line feed comes out as a line feed again.
      if (c == '\n' && (_iflags & Inlcr))
        c = '\r';
      if (c == '\r')
        {
          if (_iflags & Igncr)
            continue;
          if (_iflags & Icrnl)
            c = '\n';
        }
      dst[n++] = char(c);
    }
  return Msg_tag(0);
}
