/*
 * Merges the text of several log objects into one output in which each line starts with its
 * writer's tag. LLog::dispatch checks a request and hands its text to write, which appends to the
 * line buffer shared through merged(). The shared last pointer names the object whose line is open
 * at the buffer's end; write and the destructor keep it current, so that the texts of two objects
 * do not run together in one line.
 */
#include "log.h"

#include <string.h>

#include <zv/error_codes.h>
#include <zv/protocols.h>

#include "line_buffer.h"
#include "meta_protocol.h"
#include "type_info.h"

namespace Kiv {

namespace {

constinit Zv::Type_info const icu_type{&typeid(Zv::Icu), nullptr, 0, ZV_PROTO_IRQ};
constinit Zv::Type_info const irq_eoi_type{&typeid(Zv::Irq_eoi), nullptr, 0, ZV_PROTO_IRQ_MUX};
constinit Zv::Type_info const *const vcon_bases[] = {&icu_type, &irq_eoi_type};
// The 2 is the number of entries in vcon_bases and has to change with it.
constinit Zv::Type_info const vcon_type{&typeid(Zv::Vcon), vcon_bases, 2, ZV_PROTO_LOG};

enum : uint32_t { Bright = 8 };

// The merged output: the line buffer and the object whose line is open
// at its end.
struct Merged
{
  Line_buffer buf;
  LLog const *last = nullptr;
};

Merged &merged()
{
  static Merged m;
  return m;
}

}

uint8_t color_from_letter(char const *s)
{
  static char const letters[] = "rgybmcw";
  if (!s || !*s)
    return 0;
  if (*s == 'N')
    return 8;
  for (unsigned i = 0; letters[i]; ++i)
    {
      if (*s == letters[i])
        return uint8_t(i + 1);
      // 'B' has letter index 3 and gives 3 + 1 + 8 = 12; write turns that into bold (the bit 8)
      // and colour 12 & 7 = 4, the sequence "\e[01;34m".
      if (*s == letters[i] - 'a' + 'A')
        return uint8_t(i + 1 + Bright);
    }
  return 0;
}

LLog::LLog(char const *tag, unsigned tag_len, uint8_t colour)
: _tag(_tag_bytes), _colour(colour)
{
  // A tag of 4 characters comes with tag_len 5 and is stored with length 4; the test keeps a
  // tag_len of 0 from wrapping round.
  unsigned const n = tag_len ? tag_len - 1 : 0;
  _tag_len = n < Max_tag ? n : unsigned(Max_tag);
  memcpy(_tag_bytes, tag, _tag_len);
}

LLog::~LLog()
{
  // A line left open ends here: nothing else may continue it.
  Merged &m = merged();
  if (m.last == this)
    {
      m.buf.append("\n", 1);
      m.last = nullptr;
    }
}

void LLog::write(char const *text, unsigned count)
{
  Merged &m = merged();
  while (count && *text)
    {
      if (_colour)
        m.buf.printf("\e[%s3%dm", (_colour & Bright) ? "01;" : "", _colour & 7);
      else
        m.buf.printf("\e[0m");
      // Another object's open line is ended first. Its _line_open stays 1, so when it writes again
      // its tag is followed by ": " to mark a continued line, not by "| ".
      if (m.last != this)
        {
          if (m.last)
            m.buf.append("\n", 1);
          unsigned const shown = _tag_len < Shown_tag ? _tag_len : unsigned(Shown_tag);
          m.buf.append(_tag, shown);
          m.buf.append("        ", Shown_tag - shown);
          m.buf.append(_line_open ? ": " : "| ", 2);
        }
      unsigned n = 0;
      while (n < count && text[n] && text[n] != '\n')
        ++n;
      m.buf.append(text, n);
      if (n < count && text[n] == '\n')
        {
          m.buf.append(_colour ? "\e[0m\n" : "\n", _colour ? 5 : 1);
          _line_open = 0;
          m.last = nullptr;
          ++n;
        }
      else
        {
          _line_open = 1;
          m.last = this;
        }
      text += n;
      count -= n;
    }
  if (_line_open && _colour)
    m.buf.printf("\e[0m");
}

Zv::Msg_tag LLog::dispatch(Zv::Msg_tag tag, uint32_t, Zv::Utcb *u)
{
  unsigned const words = tag.words();
  bool const fits = words + 2 * tag.items() <= Zv::Utcb::Max_words;
  switch (tag.label())
    {
    case ZV_PROTO_LOG:
      {
        if (words < 2)
          return error_reply(-ZV_EINVAL);
        if (u->values[0] != 0)
          return error_reply(-ZV_ENOSYS);
        // The claimed length is cut to what the message carries: 5 words leave 3 for text, so at
        // most 12 bytes.
        unsigned const avail = (words - 2) * 4;
        unsigned const count = u->values[1] < avail ? u->values[1] : avail;
        // Output overwrites the message registers.
        char text[(Zv::Utcb::Max_words - 2) * 4];
        memcpy(text, &u->values[2], count);
        write(text, count);
        return error_reply(-ZV_ENOREPLY);
      }
    // No interrupt operation is carried out. The cases tell a message too short for its opcode
    // from one that is long enough, which gets -ZV_ENOSYS; opcodes 4 and 5 get -ZV_ENOREPLY.
    case ZV_PROTO_IRQ:
      if (!words)
        return error_reply(-ZV_EMSGTOOSHORT);
      switch (u->values[0])
        {
        case 0: case 1:
          return error_reply(words >= 2 && tag.items() >= 1 && fits ? -ZV_ENOSYS : -ZV_EMSGTOOSHORT);
        case 2:
          return error_reply(fits ? -ZV_ENOSYS : -ZV_EMSGTOOSHORT);
        case 3:
          return error_reply(words >= 4 ? -ZV_ENOSYS : -ZV_EMSGTOOSHORT);
        case 4: case 5:
          return error_reply(-ZV_ENOREPLY);
        case 6:
          return error_reply(words >= 3 ? -ZV_ENOSYS : -ZV_EMSGTOOSHORT);
        default:
          return error_reply(-ZV_ENOSYS);
        }
    case ZV_PROTO_META:
      return meta_dispatch(vcon_type, tag, u);
    default:
      return error_reply(-ZV_EBADPROTO);
    }
}

}
