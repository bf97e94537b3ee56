// A log object: a short tag and a colour for one program's text. All log
// objects merge their text into whole lines, each beginning with the
// writer's coloured tag padded to 8 characters.
#pragma once

#include <stdint.h>

#include "server_object.h"

namespace Kiv {

class LLog : public Server_object
{
public:
  enum : unsigned { Max_tag = 32, Shown_tag = 8 };

  // The tag as a string argument: tag_len counts its terminating byte; 0
  // (no terminating byte either) is an empty tag.
  LLog(char const *tag, unsigned tag_len, uint8_t colour);
  ~LLog() override;

  Zv::Msg_tag dispatch(Zv::Msg_tag tag, uint32_t label, Zv::Utcb *u) override;
  unsigned buffer_demand() const override { return 1; }

  void write(char const *text, unsigned count);

  unsigned tag_length() const { return _tag_len; }

private:
  char const *_tag;
  uint32_t _tag_len;
  uint8_t _colour;
  uint8_t _line_open = 0;
  char _tag_bytes[Max_tag];
};

// r, g, y, b, m, c, w: colours 1-7; their capitals and N the bright ones
// (N: 8); anything else and the empty string: 0.
uint8_t color_from_letter(char const *s);

}
